/*
 * Carries a request to the mail center and keeps the local cache in step with the outcome.
 * center_send_request is the full path: it checks the request against an allow list, finds the
 * account, has the request built and sent, decodes the answer and updates the cache under
 * center_lock. Refused sign-in or denied access blocks the connection's accounts, and a read that
 * fails on the network may be answered from the cache. Building and sending do not repeat the
 * allow-list check, so validate_center_request has to come first.
 */
#include "app/center/api.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdint>
#include <vector>

#include "app/center/auth.h"
#include "app/center/connection.h"
#include "base/log.h"
#include "base/uuid.h"
#include "mail-core/oauth.h"

namespace kiv::center {
namespace {

// "mailbox" is not in the list, so a caller that passes it is refused; center_request_url adds it
// from the account.
constexpr std::string_view kAllowedQueryNames[] = {
    "q", "id", "page", "trash", "folder", "status", "thread", "is_read", "page_size", "attachment"};

// Decimal digits with an optional "+", at most 4294967295.
bool is_attachment_index(std::string_view text) {
  const auto index = read_center_number(text);
  return index && *index <= 4294967295u;
}

// The leading slash yields an empty first segment: "/messages/x" gives "", "messages" and "x". A
// trailing slash adds an empty last one, which makes the segment counts in outside_allow_list
// fail.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// True means refused. Fixed paths must match whole, and the id forms must have the exact segment
// count: an attachment path such as /messages/<uuid>/attachments/0 splits into 5.
bool outside_allow_list(const CenterRequest& request) {
  const std::vector<std::string_view> segments = split_path(request.path);
  // The size test comes first, since the segments after it are indexed without a check of their
  // own.
  const bool id_form = segments.size() >= 3 && segments[0].empty() && segments[1] == "messages" &&
                       is_center_uuid_text(segments[2]);
  const std::string& path = request.path;
  switch (request.method) {
    case RequestMethod::GET:
      return !(path == "/messages" || path == "/outbound" || path == "/unread-counts" ||
               (id_form && segments.size() == 3) ||
               (id_form && segments.size() == 5 && segments[3] == "attachments" &&
                is_attachment_index(segments[4])));
    case RequestMethod::POST:
      return !(path == "/outbound" || path == "/message-actions" || path == "/outbound-actions");
    case RequestMethod::PATCH:
      return !(id_form && segments.size() == 3);
  }
  return true;
}

// The path is appended unescaped, so it relies on the allow list having accepted it; query names
// and values are percent-encoded.
std::string center_request_url(const Connection& connection, const CenterRequest& request,
                               const std::string& email) {
  std::map<std::string, std::string> query = request.query;
  // Set on a copy, which leaves the caller's request as it was. The map is sorted by name, so a
  // query with page=2 puts mailbox before page.
  query["mailbox"] = email;
  std::string url = connection.origin + std::string(kCenterApiBase) + request.path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += mail::percent_encode(name);
    url += '=';
    url += mail::percent_encode(value);
    separator = '&';
  }
  return url;
}

}  // namespace

bool is_center_uuid_text(std::string_view text) { return uuid::parse(text).has_value(); }

std::expected<void, app::AppError> validate_center_request(const CenterRequest& request) {
  if (outside_allow_list(request))
    return std::unexpected(center_error(CenterCode::invalid_argument));
  for (const auto& [name, value] : request.query) {
    if (std::find(std::begin(kAllowedQueryNames), std::end(kAllowedQueryNames), name) ==
        std::end(kAllowedQueryNames)) {
      return std::unexpected(center_error(CenterCode::invalid_argument));
    }
  }
  return {};
}

// Goes from cheap local checks to the ones that may wait: account flags, stored connection,
// mailbox list, token. The token is attached only once the connection and the mailbox have been
// accepted.
platform::Task<std::expected<PreparedCenterRequest, app::AppError>> build_center_http_request(
    app::AppState& state, Account account, CenterRequest request) {
  if (account.disabled) co_return std::unexpected(center_error(CenterCode::invalid_argument));
  if (account.blocked) co_return std::unexpected(center_error(CenterCode::auth_required));
  auto stored = load_center_connection(state, account.connectionId);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The same connection id may by now stand for another origin or subject; going on would pair
  // this account with a foreign sign-in.
  if (!*stored || (*stored)->origin != account.origin || (*stored)->subject != account.subject) {
    co_return std::unexpected(center_error(CenterCode::auth_required));
  }
  const Connection connection = **stored;
  auto listing = list_center_mailboxes(state, connection);
  auto mailboxes = co_await std::move(listing);
  if (!mailboxes) co_return std::unexpected(std::move(mailboxes.error()));
  // The address must match exactly and be enabled. A miss is access_denied, which
  // center_send_request answers by blocking all accounts of the connection.
  const bool allowed = std::any_of(mailboxes->begin(), mailboxes->end(), [&](const Mailbox& m) {
    return m.address == account.email && m.enabled;
  });
  if (!allowed) co_return std::unexpected(center_error(CenterCode::access_denied));
  auto loading = load_center_token(state, connection);
  auto token = co_await std::move(loading);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto client = build_center_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  PreparedCenterRequest prepared =
      prepare_center_request(*client, std::string(method_name(request.method)),
                             center_request_url(connection, request, account.email));
  prepared.http.headers.emplace_back("Authorization", "Bearer " + *token);
  if (request.body) {
    json::Value body = std::move(*request.body);
    const bool outbound = request.path == "/outbound";
    // The mailbox is written into an outbound body as a member, so the body has to be an object.
    if (outbound && !body.is_object()) {
      co_return std::unexpected(center_error(CenterCode::invalid_argument));
    }
    const std::string* action = json::find_string(body, "action");
    // Overwrites a mailbox the caller may have put there, so these bodies name the account's own
    // address; bodies with other actions go out as given.
    if (outbound || (action && *action == "mark_read")) body["mailbox"] = account.email;
    set_json_body(prepared, body);
  }
  // The waits above leave time for the account to be blocked or changed, so it is compared with
  // the stored one last, just before the request is handed over.
  if (auto verified = center_verify_account(state, account); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  co_return prepared;
}

platform::Task<std::expected<CenterAnswer, app::AppError>> send_center_http_request(
    app::AppState& state, Account account, CenterRequest request) {
  auto building = build_center_http_request(state, std::move(account), std::move(request));
  auto prepared = co_await std::move(building);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Reported as a network failure, so a read can still be answered from the cache in
  // center_send_request.
  if (!state.blocking) co_return std::unexpected(center_error(CenterCode::network));
  auto sending = send_prepared_center_request(*state.blocking, std::move(*prepared));
  auto answer = co_await std::move(sending);
  co_return answer;
}

platform::Task<std::expected<Cached, app::AppError>> center_send_request(app::AppState& state,
                                                                         Runtime& runtime,
                                                                         std::string account_id,
                                                                         CenterRequest request) {
  if (auto valid = validate_center_request(request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto found = center_find_account(state, account_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const Account account = std::move(*found);
  // Checked before anything is sent or looked up, so a disabled or blocked account gets neither a
  // live nor a cached answer.
  if (account.disabled) co_return std::unexpected(center_error(CenterCode::invalid_argument));
  if (account.blocked) co_return std::unexpected(center_error(CenterCode::auth_required));
  // Worked out before sending, so a request that cannot be given a key fails before the mail
  // center sees it.
  auto key = center_cache_key(account.id, request);
  if (!key) co_return std::unexpected(std::move(key.error()));

  // Sending and reading; the live answer wrapped as received.
  std::expected<Cached, app::AppError> live = std::unexpected(app::AppError());
  {
    auto sending = send_center_http_request(state, account, request);
    auto answer = co_await std::move(sending);
    if (!answer) {
      live = std::unexpected(std::move(answer.error()));
    } else {
      auto body = read_center_response(std::move(*answer));
      if (!body) {
        live = std::unexpected(std::move(body.error()));
      } else if (auto data = decode_center_data(*body); !data) {
        live = std::unexpected(std::move(data.error()));
      } else {
        live = Cached{std::move(*data), false, format_cached_at(std::chrono::system_clock::now())};
      }
    }
  }

  if (live) {
    const bool change = request.method != RequestMethod::GET;
    // Taken after the network round trip, so other holders need not wait for the server. It stays
    // held across the check and the cache write: blocking waits for the same lock and deletes the
    // account's data, and without it a late write could put data back for a blocked account.
    auto acquiring = runtime.center_lock.acquire();
    auto held = co_await std::move(acquiring);
    if (auto verified = center_verify_account(state, account); !verified) {
      // The mail center carried the change out: its answer stands, and the
      // cache of an account that changed meanwhile is left alone.
      if (change) co_return live;
      // A read changed nothing on the server, so its answer is dropped when the account no longer
      // matches.
      co_return std::unexpected(std::move(verified.error()));
    }
    // A read is stored under its own key, while a change goes to the routine that adjusts the
    // entries already cached for the account.
    auto updated = change ? center_cache_after_mutation(state, account.id, request, live->cachedAt)
                          : center_cache_put(state, *key, *live);
    if (!updated) {
      // An error here would invite the user to send a change again that
      // the mail center has already carried out.
      if (change) {
        log::line("center_request", "cache update after an accepted change failed");
        co_return live;
      }
      // Unlike a change, a read can be repeated without effect, so a failed cache write fails it
      // even though the answer arrived.
      co_return std::unexpected(std::move(updated.error()));
    }
    co_return live;
  }

  app::AppError failure = std::move(live.error());
  if (has_code(failure, CenterCode::auth_required) ||
      has_code(failure, CenterCode::access_denied)) {
    // This variant waits for center_lock itself. That works here because the lock above was
    // released with its branch; calling it while holding the lock would wait on itself.
    auto blocking = center_block_connection_accounts(state, runtime, account);
    auto blocked = co_await std::move(blocking);
    // When blocking fails, its error replaces the refusal that led to it.
    if (!blocked) co_return std::unexpected(std::move(blocked.error()));
    co_return std::unexpected(std::move(failure));
  }
  // A change is excluded, because a cached answer cannot tell whether the mail center carried it
  // out.
  if (has_code(failure, CenterCode::network) && request.method == RequestMethod::GET) {
    // Read again because the account may have been blocked while the request was under way, and a
    // blocked account must not be served from the cache.
    auto again = center_find_account(state, account.id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->blocked) co_return std::unexpected(center_error(CenterCode::auth_required));
    auto offline = center_cache_offline_answer(state, *again, request, *key);
    if (!offline) co_return std::unexpected(std::move(offline.error()));
    // Without a cached answer the optional is empty, and the original network failure is returned
    // below.
    if (*offline) co_return std::move(**offline);
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace kiv::center
