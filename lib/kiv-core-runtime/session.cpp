/*
 * Opens product sessions and keeps the table of those open. build_session checks the scope, origin
 * and limits before it fills a session; register_session then puts it in the table and closes
 * sessions of the same scope with a lower epoch. Later calls find a session by id and scope, or by
 * id and epoch. The open sessions and the latest epoch of each scope are guarded by one lock,
 * lock_. The origin helpers accept a host only in its canonical spelling.
 */
#include "kiv-core-runtime/session.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "base/web_url.h"
#include "kiv-core-app-server/envelope.h"

namespace kiv::runtime {

namespace {

using core::ProductFailure;
using core::ProductFailureKind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Canonical dotted decimal: four parts 0..255 without leading zeros.
bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? end : end - pos);
    // The three-character limit also keeps the value small enough for atoi; "01" and "256" pass
    // here but fail the tests below.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!is_digit(c)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::atoi(std::string(part).c_str()) > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

bool is_canonical_ipv6(std::string_view inner) {
  in6_addr address{};
  if (!::inet_pton(AF_INET6, std::string(inner).c_str(), &address)) return false;
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i)
    pieces[i] = std::uint16_t(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  // inet_pton takes several spellings of one address, so the parsed value is written out again and
  // must match the input text exactly.
  return url::serialize_ipv6(pieces) == inner;
}

// A label the host parser reads as a number makes the host an IPv4 address.
bool looks_numeric(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // A bare "0x" also gets here, as the loop has nothing to reject.
    return true;
  }
  for (char c : label)
    if (!is_digit(c)) return false;
  return true;
}

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(c) != std::string_view::npos;
}

// An ASCII domain as the host parser writes it: no upper case, no
// forbidden character, every "xn--" label valid Punycode that round-trips.
bool is_canonical_domain(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (is_forbidden_domain_char(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  std::string_view last = host;
  if (last.ends_with('.')) last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  // A numeric last label commits the whole host to IPv4: "example.1" fails, and so does
  // "1.2.3.4.", whose final dot leaves an empty fifth part.
  if (looks_numeric(last)) return is_canonical_ipv4(host);
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    std::string label(host.substr(pos, end - pos));
    if (label.starts_with("xn--")) {
      char* unicode = nullptr;
      if (idn2_to_unicode_8z8z(label.c_str(), &unicode, 0) != IDN2_OK) return false;
      char* ascii = nullptr;
      int rc = idn2_to_ascii_8z(unicode, &ascii, IDN2_NONTRANSITIONAL);
      bool same = rc == IDN2_OK && label == ascii;
      idn2_free(unicode);
      idn2_free(ascii);
      if (!same) return false;
    }
    pos = end + 1;
  }
  return true;
}

ProductFailure outside_scope() { return ProductFailure::of(ProductFailureKind::OutsideScope); }

}  // namespace

bool is_canonical_origin(std::string_view origin) {
  std::string_view rest = origin;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view scheme;
  if (rest.starts_with("https://"))
    scheme = "https";
  else if (rest.starts_with("http://"))
    scheme = "http";
  else
    return false;
  rest.remove_prefix(scheme.size() + 3);

  std::string_view host = rest;
  std::optional<std::string_view> port;
  // An IPv6 host contains colons itself, so the port is looked for only after the closing bracket.
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (!is_canonical_ipv6(host.substr(1, host.size() - 2))) return false;
  } else {
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (!is_canonical_domain(host)) return false;
  }
  if (port) {
    // Five digits at most, so the value, up to 99999, cannot overflow before the range test.
    if (port->empty() || port->size() > 5) return false;
    for (char c : *port)
      if (!is_digit(c)) return false;
    if (port->size() > 1 && (*port)[0] == '0') return false;
    unsigned value = 0;
    std::from_chars(port->data(), port->data() + port->size(), value);
    if (value > 65535) return false;
    if ((scheme == "https" && value == 443) || (scheme == "http" && value == 80)) return false;
  }
  return true;
}

std::uint64_t ProductSession::next_request_number() {
  // The lock keeps two callers running in parallel from getting the same number.
  std::lock_guard guard(sequence_lock_);
  return ++request_sequence_;
}

std::expected<SharedSession, ProductFailure> build_session(core::SessionOpenParams params,
                                                           core::ProductProfile profile,
                                                           SessionPorts ports,
                                                           core::EffectiveLimits limits) {
  // This reference points into params, whose scope is moved away below, so it serves the checks
  // only.
  const auto& scope = params.scope;
  if (scope.product != core::profile_name(profile)) return std::unexpected(outside_scope());
  if (scope.epoch == 0) return std::unexpected(outside_scope());
  if (text::is_blank(scope.principal) || text::is_blank(scope.resource) ||
      text::is_blank(scope.environment))
    return std::unexpected(outside_scope());
  if (!is_canonical_origin(params.origin)) return std::unexpected(outside_scope());
  if (text::is_blank(params.provider.model)) return std::unexpected(outside_scope());
  if (limits.host_timeout_ms < 1 || limits.host_timeout_ms > 600000)
    return std::unexpected(outside_scope());

  // Has to run before params.tools is moved into the session.
  auto registry = tools::ToolRegistry::build(params.tools);
  if (!registry) return std::unexpected(ProductFailure::of(ProductFailureKind::ToolNotGranted));

  auto session = std::make_shared<ProductSession>();
  session->session_id = core::mint_core_id();
  auto pack = core::pack_for_profile(profile);
  if (!pack) return std::unexpected(ProductFailure::pack_rejected(pack.error()));
  session->scope = std::move(params.scope);
  session->origin = std::move(params.origin);
  session->pack = std::move(*pack);
  session->tools = std::move(params.tools);
  session->provider = std::move(params.provider);
  session->registry = std::move(*registry);
  session->ports = std::move(ports);
  session->limits = limits;
  session->profile = profile;
  session->authorization = params.authorization;
  return session;
}

// Writes four members as a JSON array, so that their boundaries stay visible: "a,b" with "c"
// differs from "a" with "b,c". The epoch is left out, which lets register_session compare the
// epochs of one scope.
std::string scope_key(const core::ProductScope& scope) {
  std::string out = "[";
  json::append_string(out, scope.product);
  out += ',';
  json::append_string(out, scope.environment);
  out += ',';
  json::append_string(out, scope.principal);
  out += ',';
  json::append_string(out, scope.resource);
  out += ']';
  return out;
}

// Expects the caller to hold lock_, and leaves the entry in open_ for the caller to erase.
void SessionTable::drop_locked(const SharedSession& session, core::CallbackRegistry& callbacks) {
  session->cancel();
  callbacks.forget_session(session->session_id);
}

std::expected<std::string, ProductFailure> SessionTable::register_session(
    SharedSession session, core::CallbackRegistry& callbacks) {
  std::lock_guard guard(lock_);
  std::string key = scope_key(session->scope);
  std::uint64_t epoch = session->scope.epoch;
  // With 5 as the latest epoch, 4 is refused, 5 opens beside the sessions already there, and 6
  // closes them in the loop below.
  if (auto it = latest_epochs_.find(key); it != latest_epochs_.end() && epoch < it->second)
    return std::unexpected(ProductFailure::of(ProductFailureKind::StaleEpoch));
  for (auto it = open_.begin(); it != open_.end();) {
    const SharedSession& other = it->second;
    if (other->scope.epoch < epoch && scope_key(other->scope) == key) {
      // other refers into the map entry, so the session is dropped before erase ends that
      // reference.
      drop_locked(other, callbacks);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  // close_session leaves this record in place, so an older epoch stays refused even when the scope
  // has no open session.
  latest_epochs_[key] = epoch;
  std::string id = session->session_id;
  open_[id] = std::move(session);
  return id;
}

bool SessionTable::close_session(std::string_view session_id, const core::ProductScope& scope,
                                 core::CallbackRegistry& callbacks) {
  std::lock_guard guard(lock_);
  auto it = open_.find(std::string(session_id));
  // The id alone is not enough: with another scope the answer is the same false as for an unknown
  // id.
  if (it == open_.end() || !(it->second->scope == scope)) return false;
  drop_locked(it->second, callbacks);
  open_.erase(it);
  return true;
}

SharedSession SessionTable::find_call_session(std::string_view session_id,
                                              const core::ProductScope& scope) {
  std::lock_guard guard(lock_);
  auto it = open_.find(std::string(session_id));
  if (it == open_.end() || !(it->second->scope == scope) || it->second->cancelled()) return nullptr;
  // The caller shares ownership, so a session closed during a turn stays alive until the turn lets
  // go of it.
  return it->second;
}

bool SessionTable::with_open_session(std::string_view session_id, std::uint64_t epoch,
                                     const std::function<void()>& record) {
  std::lock_guard guard(lock_);
  auto it = open_.find(std::string(session_id));
  if (it == open_.end() || it->second->cancelled() || it->second->scope.epoch != epoch)
    return false;
  // Runs under lock_, so no close or newer epoch can come between the check and the record.
  record();
  return true;
}

std::size_t SessionTable::open_count() {
  std::lock_guard guard(lock_);
  return open_.size();
}

}  // namespace kiv::runtime
