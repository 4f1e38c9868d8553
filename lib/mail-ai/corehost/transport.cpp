/*
 * Carries out one provider call for the core and turns the result into a journal record and a
 * reply. transport_send settles the managed credential first, then perform_exchange checks the
 * request, builds its headers and posts it. The result travels as an Outcome: an Exchange is a
 * provider answer with whatever status it had, Rejected means no usable managed credential, and
 * Failed means the call is not confirmed. The transport slot carries the last token from one
 * attempt to the next, and ReplyChannel hands the reply to a waiting thread.
 */
#include "mail-ai/corehost/transport.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail-ai/corehost/provider_connections.h"
#include "platform/http_client.h"

namespace kiv::ai {
namespace {

constexpr std::size_t kMaxProviderBody = 16'777'216;
constexpr std::size_t kMaxCoreFrame = 16'777'216;

struct Rejected {};
struct Failed {
  std::string why;  // for the log only: never a token, key or body
  // Set when nothing of the request reached the provider.
  std::optional<UnsentCause> unsent = std::nullopt;
};

// Gives a cause only when no connection was ever made. A cancelled call or an error of another
// kind gets none, so it stays merely unconfirmed.
std::optional<UnsentCause> unsent_cause(const platform::HttpError& error) {
  if (!error.never_connected || error.cancelled ||
      error.kind != platform::HttpError::Kind::no_answer) {
    return std::nullopt;
  }
  // The order matters when both flags are set: a handshake that failed by running out of time is
  // reported as tls, not timeout.
  if (error.tls_failed) return UnsentCause::tls;
  if (error.timed_out) return UnsentCause::timeout;
  return UnsentCause::unreachable;
}
struct Exchange {
  long status = 0;
  std::optional<std::string> server_request_id;
  std::string body;
};
using Outcome = std::variant<Exchange, Rejected, Failed>;

// Copies the token out under the lock, so the caller can go on to a slow credential call without
// holding it.
std::optional<std::string> slot_token(GuardedText& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

// The token of this attempt, or the outcome that ends the call.
std::variant<std::optional<std::string>, Outcome> managed_credential(const TransportRequest& r) {
  const auto& source = r.host_config.credential_source;
  if (!source) {
    // A fixed token cannot be renewed, so a second attempt with it ends as rejected instead of
    // sending the same token again.
    if (r.attempt >= 2) return Outcome(Rejected{});
    return r.host_config.managed_token;
  }
  const std::optional<std::string> last = slot_token(*r.transport_slot);
  std::expected<std::string, std::string> token;
  if (r.attempt <= 1) {
    token = source->get_managed_access_token();
  } else {
    // A refresh needs the token it replaces. With an empty slot there is nothing to renew, so the
    // attempt is rejected.
    if (!last) return Outcome(Rejected{});
    token = source->refresh_managed_credentials(*last);
  }
  if (!token) return Outcome(Rejected{});
  {
    // The new token is stored for the next attempt, which passes it to refresh_managed_credentials
    // as the one to replace.
    std::lock_guard lock(r.transport_slot->mutex);
    r.transport_slot->value = *token;
  }
  return std::optional<std::string>(*token);
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

std::optional<std::string> server_request_id(const platform::HttpResponse& response) {
  const std::string* id = response.header("X-KIV-Request-ID");
  if (!id) id = response.header("X-Request-ID");
  // A first header with unprintable bytes gives no id at all; the second header is read only when
  // the first is absent. An empty id passes the check.
  if (!id || !visible_ascii(*id)) return std::nullopt;
  return *id;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // The comma depends on what has been written so far, so {"a", "b"} gives "a,b" but {"", "a"}
    // gives just "a".
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

Outcome perform_exchange(const TransportRequest& r,
                         const std::optional<std::string>& managed_token) {
  if (!provider_request_admitted(r.path, r.response_mode, r.core_headers)) {
    return Failed{"provider request not admitted"};
  }
  const CoreHostConfig& config = r.host_config;
  const std::string url = join_provider_url(config.origin, config.base_path, r.path);
  std::string_view origin = config.origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  const auto pinned = pinned_origin_of(url);
  // The comparison is exact and pinned_origin_of normalises its side. A configured origin with
  // upper-case letters, user info or an explicit port 443 on https is therefore refused, not
  // adjusted.
  if (!pinned || *pinned != origin) return Failed{"provider URL leaves the pinned origin"};
  if (config.send_guard) {
    if (auto reason = config.send_guard->check()) return Failed{"send guard: " + *reason};
  }

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = r.body;
  // A raw pointer into the shared flag; r keeps the flag alive until the request returns.
  request.cancel = r.abort.get();
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept",
                               r.response_mode == "sse" ? "text/event-stream" : "application/json");
  for (const auto& [name, value] : r.core_headers) {
    // One Content-Type: a core header equal to one set above is not repeated.
    const bool repeated =
        std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& set) {
          return text::equals_ignore_ascii_case(set.first, name) && set.second == value;
        });
    // After the admission check only Content-Type and anthropic-version can get here, so the core
    // cannot supply an Authorization header of its own.
    if (!repeated) request.headers.emplace_back(name, value);
  }
  if (config.authorization == "managed") {
    // Trimming comes before the test, so a token of blanks counts as missing and no bare "Bearer "
    // is sent.
    const std::string token(text::trim(managed_token.value_or("")));
    if (token.empty()) return Failed{"no managed token"};
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("X-KIV-Product", config.product_key);
    request.headers.emplace_back("X-KIV-Mail-Data-Reviews", joined(config.data_review_ids));
    // Derived from the core's key alone, without the attempt number, so a repeat under the same
    // key carries the same header value.
    request.headers.emplace_back("Idempotency-Key", managed_idempotency_key(r.idempotency_key));
  } else if (config.authorization == "byok") {
    const std::string key(text::trim(config.api_key.value_or("")));
    if (key.empty()) return Failed{"no API key"};
    if (r.path == "/messages") {
      request.headers.emplace_back("x-api-key", key);
    } else {
      request.headers.emplace_back("Authorization", "Bearer " + key);
    }
  } else {
    return Failed{"unknown authorization kind"};
  }

  platform::HttpOptions options;
  // The origin has just matched a normalised one, so its scheme is in lower case and this plain
  // prefix test is enough.
  options.https_only = !origin.starts_with("http://");
  options.environment_proxy = true;
  // Limits the wait to between 1 ms and ten minutes: 0 becomes 1, and 900000 becomes 600000.
  options.total_timeout =
      std::chrono::milliseconds(std::clamp<std::uint64_t>(r.timeout_ms, 1, 600'000));
  options.connect_timeout = std::min(options.connect_timeout, options.total_timeout);
  options.max_body = kMaxProviderBody;
  options.ca_file = config.trust_anchor;
  auto response = provider_connections(config, managed_token)->request(request, options);
  if (!response)
    return Failed{"exchange: " + response.error().text, unsent_cause(response.error())};
  // The status is not judged here. A 401 or 500 answered by the provider is still an Exchange and
  // reaches the core as a complete reply.
  return Exchange{response->status, server_request_id(*response), std::move(response->body)};
}

json::Value complete_reply(const Exchange& e, const std::string& response_mode) {
  return json::Value{
      {"outcome", "complete"},
      {"response", {{"body", e.body}, {"response_mode", response_mode}, {"status", e.status}}}};
}

}  // namespace

// The first message wins: a second one is dropped while the first is unread, and nothing is
// accepted after close. Notifying after the lock is released lets the waiter take the mutex at
// once.
void ReplyChannel::send(json::Value reply) {
  {
    std::lock_guard lock(mutex_);
    if (message_ || closed_) return;
    message_ = std::move(reply);
  }
  ready_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<json::Value> ReplyChannel::wait_for(std::chrono::milliseconds limit, bool& closed) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return message_.has_value() || closed_; });
  // A message sent before the close is still delivered, with closed false. A nullopt with closed
  // false therefore means the time ran out.
  closed = closed_ && !message_;
  if (message_) return std::exchange(message_, std::nullopt);
  return std::nullopt;
}

// Trimming the slashes on both sides of each joint makes "/v1/" and "/messages" end as
// "/v1/messages" after the origin.
std::string join_provider_url(std::string_view origin, std::string_view base_path,
                              std::string_view path) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  while (base_path.starts_with('/')) base_path.remove_prefix(1);
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(origin);
  url += '/';
  url += base_path;
  url += '/';
  url += path;
  return url;
}

std::optional<std::string> pinned_origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  const std::string scheme = text::ascii_lower(u.scheme());
  // User info is left out, so an origin that carries it can never equal the result.
  std::string origin = scheme + "://" + text::ascii_lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port_number();
    const bool default_port =
        (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    // The default depends on the scheme: port 443 is dropped for https but kept as ":443" for
    // http.
    if (!default_port) origin += ":" + std::to_string(port);
  }
  return origin;
}

bool provider_request_admitted(std::string_view path, std::string_view response_mode,
                               const HeaderMap& core_headers) {
  if (path != "/messages" && path != "/responses" && path != "/chat/completions") return false;
  if (response_mode != "sse" && response_mode != "json") return false;
  bool has_anthropic_version = false;
  for (const auto& [name, value] : core_headers) {
    const std::string lower = text::ascii_lower(name);
    if (lower == "anthropic-version") {
      // The version header belongs to "/messages" alone. It is required there, as the last line
      // checks, and refused on the other two paths.
      if (value != "2023-06-01" || path != "/messages") return false;
      has_anthropic_version = true;
    } else if (lower != "content-type" || value != "application/json") {
      return false;
    }
  }
  return path != "/messages" || has_anthropic_version;
}

std::string managed_idempotency_key(std::string_view key) {
  std::string hashed("kiv-managed-idempotency-v1");
  // Added separately because a zero byte inside the literal would end the string built from it.
  hashed.push_back('\0');
  hashed.append(key);
  return uuid::from_sha1(hashed);
}

void transport_send(TransportRequest request) {
  // Overwritten on both paths below: by the credential step when that ends the call, otherwise by
  // the exchange.
  Outcome outcome = Failed{"not run"};
  std::optional<std::string> managed_token = request.host_config.managed_token;
  bool credential_ok = true;
  if (request.host_config.authorization == "managed") {
    auto credential = managed_credential(request);
    if (auto* ended = std::get_if<Outcome>(&credential)) {
      outcome = std::move(*ended);
      credential_ok = false;
    } else {
      managed_token = std::get<std::optional<std::string>>(credential);
    }
  }
  if (credential_ok) outcome = perform_exchange(request, managed_token);

  FactRecord fact = std::move(request.fact);
  // Starts as the pending answer; a failed call leaves it that way.
  json::Value reply = request.pending_reply;
  if (auto* done = std::get_if<Exchange>(&outcome)) {
    json::Value complete = complete_reply(*done, request.response_mode);
    // The core takes frames of at most 16 MiB: a reply it cannot read is
    // not confirmed.
    if (json::write_sorted_compact(complete).size() + request.frame_overhead > kMaxCoreFrame) {
      // This destroys the Exchange that done points to, so done must not be used afterwards. The
      // separate test below then handles the call as failed.
      outcome = Failed{"reply larger than the core's frame limit"};
    } else {
      fact.state = FactState::response_received;
      // A status that does not fit 16 bits is left out of the record instead of being cut to a
      // wrong number.
      if (done->status >= 0 && done->status <= 0xFFFF) {
        fact.http_status = static_cast<std::uint16_t>(done->status);
      }
      fact.server_request_id = done->server_request_id;
      reply = std::move(complete);
    }
  }
  if (std::holds_alternative<Rejected>(outcome)) {
    fact.state = FactState::rejected;
    // Set by the host: Rejected comes only from the credential step, so nothing was posted in this
    // attempt. A provider's own 401 is recorded as response_received.
    fact.http_status = 401;
    reply = json::Value{{"outcome", "rejected"}, {"reason", "auth_expired"}};
  } else if (auto* failed = std::get_if<Failed>(&outcome)) {
    fact.state = FactState::pending_unknown;
    log::line("mail-ai", "[transport] provider call not confirmed: " + failed->why);
    if (failed->unsent && request.unsent)
      request.unsent->note(request.idempotency_key, *failed->unsent);
  }
  // Unsynced: the call's facts step or the next dispatch makes it durable.
  if (!request.journal || !request.journal->record_outcome_unsynced(std::move(fact))) {
    // The core must not learn of a result the journal does not hold, so an unrecorded success or
    // rejection is answered as pending.
    reply = request.pending_reply;
  }
  request.reply->send(std::move(reply));
}

}  // namespace kiv::ai
