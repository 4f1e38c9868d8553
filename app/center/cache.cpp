/*
 * Keeps answers of the mail center as JSON texts among the settings, one entry per distinct
 * request, and makes offline answers from them. An entry's key is the account's cache prefix plus
 * a hash of the request; `center_cache_put` and `center_cache_get` work on one key, while the
 * offline list and the update after a mutation walk all entries with the account's prefix. An
 * offline "/messages" request is answered by merging the cached message pages and filtering them
 * afresh; other paths need the exact entry. After a mutation, message entries are patched in place
 * and affected outbound pages deleted.
 */
#include "app/center/cache.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "app/center/transport.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/log.h"
#include "base/time.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-core/store/settings.h"

namespace kiv::center {
namespace {

app::AppError cache_storage_failure() { return center_error(CenterCode::storage); }

// Shared by `center_cache_key` and `list_account_cache`; if the two used different prefixes,
// entries would be written but not found by the walks over an account.
std::string cache_prefix(std::string_view account_id) {
  return center_data_prefix(account_id) + "cache:";
}

// Type and value: texts byte for byte, numbers by value, arrays element by
// element, objects member by member whatever their order.
bool json_equal(const json::Value& a, const json::Value& b) {
  // Must stay ahead of the type test, so that two numbers are compared by value and never by
  // `type()`.
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes it is enough to find each key of `a` in `b`; an extra key in `b` would mean
    // one of `a` is missing there.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A member, or null when absent ("a missing member counts as null").
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  // Static because a reference to it is returned and has to outlive the call.
  static const json::Value null_value = nullptr;
  const json::Value* found = json::find_member(object, key);
  return found ? *found : null_value;
}

bool array_holds(const json::Value* array, const json::Value& wanted) {
  if (!array || !array->is_array()) return false;
  return std::any_of(array->begin(), array->end(),
                     [&](const json::Value& element) { return json_equal(element, wanted); });
}

// Nothing both for an absent name and for a text `read_center_number` does not accept; the
// caller's default covers the two alike.
std::optional<std::uint64_t> read_page_number(const std::map<std::string, std::string>& query,
                                              const std::string& name) {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return read_center_number(found->second);
}

// Copies the account's entries out under the lock and returns them, so callers parse, and write
// back, after the lock is free.
std::expected<std::vector<std::pair<std::string, std::string>>, app::AppError> list_account_cache(
    app::AppState& state, std::string_view account_id) {
  const std::string prefix = cache_prefix(account_id);
  std::vector<std::pair<std::string, std::string>> mine;
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(cache_storage_failure());
  // This lists the settings of the whole program; the prefix test below picks out the account's
  // cache.
  auto listed = store::store_list_settings(**guard);
  if (!listed) {
    log::line("mail-center", "cache list failed: " + mail::format_mail_error(listed.error()));
    return std::unexpected(cache_storage_failure());
  }
  for (auto& entry : *listed) {
    if (entry.first.starts_with(prefix)) mine.push_back(std::move(entry));
  }
  return mine;
}

// A text of the item's member, or nothing when it is none.
const std::string* item_text(const json::Value& item, std::string_view key) {
  return json::find_string(item, key);
}

}  // namespace

json::Value cached_to_json(const Cached& cached) {
  json::Value v = json::Value::object();
  v["data"] = cached.data;
  v["offline"] = cached.offline;
  v["cachedAt"] = cached.cachedAt;
  return v;
}

std::string serialize_cached(const Cached& cached) {
  return json::write_ordered(cached_to_json(cached));
}

std::expected<Cached, json::JsonError> deserialize_cached(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  // An answer may nest 128 levels; its envelope adds one.
  options.max_depth = 129;
  auto doc = json::parse_document(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Only scalar roots get this message; an object or an array goes on to the record reader.
  if (!doc->root().is_object() && !doc->root().is_array()) {
    return std::unexpected(json::JsonError::plain(
        "invalid type: " + json::describe_found(doc->root()) + ", expected struct Cached"));
  }
  json::RecordReader r(*doc, "Cached");
  Cached cached;
  cached.data = r.required<json::Value>("data");
  cached.offline = r.required<bool>("offline");
  cached.cachedAt = r.required<std::string>("cachedAt");
  // The reads above are not checked one by one; `cached` may be used only once this has succeeded.
  if (auto done = r.finish(json::Unknown::ignore); !done) return std::unexpected(done.error());
  return cached;
}

// UTC with a fraction of 0, 3, 6 or 9 digits, the fewest that lose nothing: 1.5 s after the epoch
// gives "1970-01-01T00:00:01.500+00:00". As "+" sorts before "." and the digits, these texts
// compare in time order for four-digit years, which suits the text comparisons of `cachedAt` in
// the offline list.
std::string format_cached_at(std::chrono::system_clock::time_point instant) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder. For -1
  // ns, seconds 0 and fraction -1 become -1 and 999999999, that is 23:59:59.999999999 on the last
  // day of 1969.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    seconds -= 1;
  }
  const time::ZonedTime t = time::from_unix_seconds(seconds);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day,
                                 t.hour, t.minute, t.second);
  // Milliseconds are tried first, because a multiple of 1'000'000 is also a multiple of 1'000 and
  // would otherwise get six digits.
  if (fraction % 1'000'000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0 && fraction != 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

// SHA-256 of the written request as unpadded base64url, 43 characters after the prefix. Requests
// that are written differently, such as two pages of one list, therefore get separate entries.
std::expected<std::string, app::AppError> center_cache_key(std::string_view account_id,
                                                           const CenterRequest& request) {
  auto identity = write_center_request(request);
  if (!identity) return std::unexpected(center_error(CenterCode::invalid_argument));
  const digest::Sha256 sum = digest::sha256(*identity);
  return cache_prefix(account_id) +
         base64::encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()),
                        base64::Alphabet::url, base64::Padding::without);
}

std::expected<std::optional<Cached>, app::AppError> center_cache_get(app::AppState& state,
                                                                     std::string_view key) {
  std::optional<std::string> stored;
  {
    // The lock covers only the read; parsing happens after the block.
    auto guard = state.store.lock();
    if (!guard) return std::unexpected(cache_storage_failure());
    auto read = store::store_get_setting(**guard, key);
    if (!read) {
      log::line("mail-center", "cache read failed: " + mail::format_mail_error(read.error()));
      return std::unexpected(cache_storage_failure());
    }
    stored = std::move(*read);
  }
  if (!stored) return std::optional<Cached>{};
  auto cached = deserialize_cached(*stored);
  // An entry that cannot be parsed is a storage failure, not a miss; only an absent key gives the
  // empty optional.
  if (!cached) return std::unexpected(cache_storage_failure());
  return std::optional<Cached>(std::move(*cached));
}

std::expected<void, app::AppError> center_cache_put(app::AppState& state, std::string_view key,
                                                    const Cached& cached) {
  // Serialised before the lock is taken, to keep the locked part short.
  const std::string text = serialize_cached(cached);
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(cache_storage_failure());
  if (auto put = store::store_put_setting(**guard, key, text); !put) {
    log::line("mail-center", "cache write failed: " + mail::format_mail_error(put.error()));
    return std::unexpected(cache_storage_failure());
  }
  return {};
}

std::expected<void, app::AppError> center_delete_setting(app::AppState& state,
                                                         std::string_view key) {
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(cache_storage_failure());
  if (auto deleted = store::store_delete_setting(**guard, key); !deleted) {
    log::line("mail-center", "setting delete failed: " + mail::format_mail_error(deleted.error()));
    return std::unexpected(cache_storage_failure());
  }
  return {};
}

// Works in three steps: gather the newest copy of each message from the cached pages, apply the
// request's filters, then sort and cut out one page. The queries the pages were first fetched with
// play no part. The result is empty only when no message page is cached; filters that match
// nothing give a page with no items.
std::expected<std::optional<Cached>, app::AppError> center_cache_offline_list(
    app::AppState& state, const Account& account, const CenterRequest& request) {
  auto entries = list_account_cache(state, account.id);
  if (!entries) return std::unexpected(std::move(entries.error()));

  struct Held {
    json::Value item;
    std::string cached_at;
  };
  // By message id, since one message can sit in several cached pages; `bodies` uses the same ids
  // and serves only the search.
  std::map<std::string, Held> items;
  std::map<std::string, std::string> bodies;
  std::string latest;
  bool found = false;
  for (const auto& [key, value] : *entries) {
    auto cached = deserialize_cached(value);
    // One unreadable entry fails the whole list.
    if (!cached) return std::unexpected(cache_storage_failure());
    const json::Value& data = cached->data;
    if (const json::Value* list = json::find_array(data, "items")) {
      // Outbound pages (no "total") are no message list.
      if (!json::find_member(data, "total")) continue;
      if (cached->cachedAt > latest) latest = cached->cachedAt;
      for (const auto& element : *list) {
        const std::string* id = item_text(element, "id");
        const std::string* mailbox = item_text(element, "mailbox");
        // Items without a text id or of another mailbox are left out; the address must match the
        // account's exactly, case included.
        if (!id || !mailbox || *mailbox != account.email) continue;
        auto held = items.find(*id);
        // The copy from the later answer wins. With one held from 10:00, a copy from 09:00 is
        // skipped, and one from 10:00 or 11:00 replaces it.
        if (held != items.end() && held->second.cached_at > cached->cachedAt) continue;
        items[*id] = Held{element, cached->cachedAt};
      }
      // Set even when the page held no usable item, so an empty mailbox is answered as an empty
      // list.
      found = true;
    }
    if (const json::Value* message = json::find_object(data, "message")) {
      const std::string* id = item_text(*message, "id");
      const std::string* body = item_text(*message, "text_body");
      if (id && body) bodies[*id] = *body;
    }
  }
  if (!found) return std::optional<Cached>{};

  const auto& query = request.query;
  std::string search;
  // Lowered here once; the searched text is lowered the same way below, which makes the search
  // ignore case.
  if (auto q = query.find("q"); q != query.end()) search = mail::text::unicode_lower(q->second);
  const auto folder = query.find("folder");
  const auto is_read = query.find("is_read");
  std::vector<json::Value> kept;
  for (auto& [id, held] : items) {
    const json::Value& item = held.item;
    if (folder != query.end()) {
      // An item without a text folder cannot match a folder filter and is dropped; the same goes
      // for a missing "is_read" below.
      const std::string* item_folder = item_text(item, "folder");
      if (!item_folder || *item_folder != folder->second) continue;
    }
    if (is_read != query.end()) {
      const json::Value* read = json::find_member(item, "is_read");
      if (!read || !read->is_boolean()) continue;
      // Any query value other than "true" selects unread items.
      if (read->get<bool>() != (is_read->second == "true")) continue;
    }
    if (!search.empty()) {
      const std::string* subject = item_text(item, "subject");
      const std::string* sender = item_text(item, "sender");
      auto body = bodies.find(id);
      // The spaces keep words of neighbouring fields apart: subject "Report" and sender "Ann" give
      // "report ann ", which "ann" matches but "reportann" does not. A body takes part only if the
      // message itself was cached.
      const std::string joined = (subject ? *subject : std::string()) + " " +
                                 (sender ? *sender : std::string()) + " " +
                                 (body != bodies.end() ? body->second : std::string());
      if (mail::text::unicode_lower(joined).find(search) == std::string::npos) continue;
    }
    // Moves the item out of the map, which is not read again after this loop.
    kept.push_back(std::move(held.item));
  }
  // Newest first; undated items last; the greater id first among equals.
  std::stable_sort(kept.begin(), kept.end(), [](const json::Value& a, const json::Value& b) {
    const std::string* ra = item_text(a, "received_at");
    const std::string* rb = item_text(b, "received_at");
    // Compared as text, so the order follows time only as far as the dates share one format. Equal
    // dates, and two items without one, fall through to the ids.
    if (ra && rb && *ra != *rb) return *ra > *rb;
    if (ra && !rb) return true;
    if (!ra && rb) return false;
    const std::string* ia = item_text(a, "id");
    const std::string* ib = item_text(b, "id");
    if (ia && ib) return *ia > *ib;
    return ia && !ib;
  });

  // Counted before paging, so it covers every match and not just the page returned.
  const std::uint64_t total = kept.size();
  // A missing or unreadable number becomes page 1 and size 100; page 0 becomes 1, size 0 becomes 1
  // and size 500 becomes 100.
  std::uint64_t page = read_page_number(query, "page").value_or(1);
  if (page == 0) page = 1;
  std::uint64_t page_size = read_page_number(query, "page_size").value_or(100);
  if (page_size == 0) page_size = 1;
  if (page_size > 100) page_size = 100;
  std::uint64_t offset = 0;
  // Guards the multiplication below against wrapping round to a small offset, which would show the
  // wrong items. The largest value as offset makes the page empty instead.
  if (page - 1 > std::numeric_limits<std::uint64_t>::max() / page_size) {
    offset = std::numeric_limits<std::uint64_t>::max();
  } else {
    offset = (page - 1) * page_size;
  }
  json::Value page_items = json::Value::array();
  // Page 3 of size 50 with 120 matches starts at 100 and yields the last 20. Testing `i - offset`
  // avoids `offset + page_size`, which could overflow.
  for (std::uint64_t i = offset; i < total && i - offset < page_size; ++i) {
    page_items.push_back(std::move(kept[i]));
  }
  json::Value data = json::Value::object();
  data["items"] = std::move(page_items);
  data["page"] = page;
  data["page_size"] = page_size;
  data["total"] = total;
  // `latest` is the time of the newest page merged, so single items may be older than it says.
  return std::optional<Cached>(Cached{std::move(data), true, latest});
}

std::expected<std::optional<Cached>, app::AppError> center_cache_offline_answer(
    app::AppState& state, const Account& account, const CenterRequest& request,
    std::string_view key) {
  if (request.path == "/messages") {
    auto list = center_cache_offline_list(state, account, request);
    if (!list) return std::unexpected(std::move(list.error()));
    // A list with no matches is still returned; only when no message page is cached does the exact
    // entry get its turn.
    if (*list) return list;
  }
  auto cached = center_cache_get(state, key);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // Set on the copy handed out; the stored entry keeps its own flag.
  if (*cached) (*cached)->offline = true;
  return cached;
}

// Repeats on one cached item what the request did at the mail center, and returns whether the item
// was written to. True can also mean that the same value was set again.
bool apply_cached_action(const CenterRequest& request, json::Value& item) {
  if (!request.body || !item.is_object()) return false;
  const json::Value& body = *request.body;
  if (request.path.starts_with("/messages/")) {
    const std::string* id = item_text(item, "id");
    // The whole path has to match: "/messages/7" changes item "7", while "/messages/7/x" changes
    // nothing.
    if (!id || request.path != "/messages/" + *id || !body.is_object()) return false;
    bool changed = false;
    // Only these three members are carried over; others in the body leave the cached item as it
    // is.
    for (std::string_view name : {"is_read", "starred", "folder"}) {
      if (const json::Value* value = json::find_member(body, name)) {
        item[std::string(name)] = *value;
        changed = true;
      }
    }
    return changed;
  }
  if (request.path != "/message-actions") return false;
  const std::string* action = json::find_string(body, "action");
  if (!action) return false;
  if (*action == "trash" || *action == "restore") {
    const json::Value* id = json::find_member(item, "id");
    // Ids are compared as JSON values, so a number 7 in "ids" does not match an item whose id is
    // the text "7".
    if (!id || !array_holds(json::find_member(body, "ids"), *id)) return false;
    // Restoring leads to "inbox" whatever folder the item was in before. The item stays in its
    // cached page; the offline list filters by this member, so it shows up under the new folder.
    item["folder"] = *action == "trash" ? "trash" : "inbox";
    return true;
  }
  if (*action == "mark_read") {
    // Marks a whole folder. A request without a folder matches only items whose folder is missing
    // or null.
    if (!json_equal(member_or_null(body, "folder"), member_or_null(item, "folder"))) return false;
    item["is_read"] = true;
    return true;
  }
  return false;
}

// Walks a snapshot of the account's entries and writes changes back one at a time. The first
// failure ends the walk, and entries handled before it keep their changes.
std::expected<void, app::AppError> center_cache_after_mutation(app::AppState& state,
                                                               std::string_view account_id,
                                                               const CenterRequest& request,
                                                               std::string_view cached_at) {
  auto entries = list_account_cache(state, account_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Outbound pages are removed, not patched, so the next request for one has to be answered by the
  // mail center.
  const bool outbound = request.path == "/outbound" || request.path == "/outbound-actions";
  for (const auto& [key, value] : *entries) {
    auto cached = deserialize_cached(value);
    if (!cached) return std::unexpected(cache_storage_failure());
    json::Value& data = cached->data;
    if (outbound) {
      const json::Value* list = json::find_array(data, "items");
      if (!list || !request.body) continue;
      const json::Value& body = *request.body;
      const json::Value* ids = json::find_member(body, "ids");
      // Stale when an item's id equals the body's "id" or is among its "ids". The extra member
      // test keeps an item without an id from matching a null in "ids".
      const bool stale = std::any_of(list->begin(), list->end(), [&](const json::Value& item) {
        const json::Value& id = member_or_null(item, "id");
        return json_equal(id, member_or_null(body, "id")) ||
               (json::find_member(item, "id") && array_holds(ids, id));
      });
      // Entries without "has_more", such as plain message lists, stay even if an id matches.
      if (stale && json::find_member(data, "has_more")) {
        if (auto deleted = center_delete_setting(state, key); !deleted) return deleted;
      }
      continue;
    }
    if (!data.is_object()) continue;
    bool changed = false;
    if (auto list = data.find("items"); list != data.end() && list->is_array()) {
      // The call stands before `|| changed` on purpose: the other way round, the first changed
      // item would short-circuit the rest and leave them unpatched.
      for (auto& item : *list) changed = apply_cached_action(request, item) || changed;
    }
    if (auto message = data.find("message"); message != data.end()) {
      changed = apply_cached_action(request, *message) || changed;
    }
    // Untouched entries are not rewritten and keep their old time.
    if (!changed) continue;
    // The new time lets the patched copy win over older copies of the message when the offline
    // list merges pages.
    cached->cachedAt = std::string(cached_at);
    if (auto put = center_cache_put(state, key, *cached); !put) return put;
  }
  return {};
}

}  // namespace kiv::center
