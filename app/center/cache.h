// The offline cache of mail-center answers: `Cached`, the envelope of every
// answer (live or cached), the entry keys, the offline answers (the
// message list assembled from every cached list page) and the application
// of accepted changes to cached entries.
//
// Entries live in the settings table under "mail-center:data:" + account
// id + ":cache:" + the request digest. Each store step takes the store lock
// for itself; the JSON work runs without it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/center/accounts.h"
#include "app/center/center_request.h"
#include "app/error.h"
#include "base/json.h"

namespace kiv::center {

struct Cached {
  json::Value data;
  bool offline = false;
  std::string cachedAt;

  bool operator==(const Cached&) const = default;
};

// {"data","offline","cachedAt"} in that order.
json::Value cached_to_json(const Cached& cached);
std::string serialize_cached(const Cached& cached);
// The three members required (once each; others ignored), or the array of
// the three in order.
std::expected<Cached, json::JsonError> deserialize_cached(std::string_view text);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that hold the instant exactly, so that the texts order in time.
std::string format_cached_at(std::chrono::system_clock::time_point instant);

// "mail-center:data:" + id + ":cache:" + the unpadded base64url SHA-256 of
// the request's written form.
std::expected<std::string, app::AppError> center_cache_key(std::string_view account_id,
                                                           const CenterRequest& request);

std::expected<std::optional<Cached>, app::AppError> center_cache_get(app::AppState& state,
                                                                     std::string_view key);
std::expected<void, app::AppError> center_cache_put(app::AppState& state, std::string_view key,
                                                    const Cached& cached);
std::expected<void, app::AppError> center_delete_setting(app::AppState& state,
                                                         std::string_view key);

// An offline page assembled from every cached "/messages" list page of the
// account (filtered, searched, sorted and paged by the request's query);
// none when the account has no cached list page.
std::expected<std::optional<Cached>, app::AppError> center_cache_offline_list(
    app::AppState& state, const Account& account, const CenterRequest& request);

// The offline answer to a GET: the assembled list for "/messages", else
// the entry of the exact request marked offline; none without either.
std::expected<std::optional<Cached>, app::AppError> center_cache_offline_answer(
    app::AppState& state, const Account& account, const CenterRequest& request,
    std::string_view key);

// Applies an accepted change to one cached item; true when it changed.
bool apply_cached_action(const CenterRequest& request, json::Value& item);

// After the mail center accepted a POST or PATCH: cached items take the
// change (their entry's "cachedAt" moves to `cached_at`), and outbound list
// pages holding a changed outbound item are dropped.
std::expected<void, app::AppError> center_cache_after_mutation(app::AppState& state,
                                                               std::string_view account_id,
                                                               const CenterRequest& request,
                                                               std::string_view cached_at);

}  // namespace kiv::center
