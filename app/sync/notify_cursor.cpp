/*
 * Keeps a JSON cursor per mailbox in the settings and works out which entries lie beyond it. An
 * advance loads and decodes the stored cursor, compares the entries with it, moves a working copy
 * forward and writes that copy back before it returns the new ids.
 */
#include "app/sync/notify_cursor.h"

#include <optional>
#include <set>

#include "base/json.h"
#include "mail-core/store/settings.h"

namespace kiv::app::sync {
namespace {

// `seen` holds ids only for position `high`; moving `high` up replaces the set, which keeps it
// from growing with the mailbox.
struct Cursor {
  std::int64_t high = 0;
  std::set<std::string> seen;
};

// "high" a signed 64-bit integer (required), "seen" an array of strings
// (absent: empty); other members are ignored, a repeated member refused.
std::optional<Cursor> decode_cursor(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  Cursor cursor;
  auto high = value->find("high");
  if (high == value->end()) return std::nullopt;
  // Unsigned has to be tested first, because is_number_integer() is also true for unsigned values
  // and would skip the range check. 9223372036854775808 is refused here, one less is accepted.
  if (high->is_number_unsigned()) {
    auto v = high->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    cursor.high = static_cast<std::int64_t>(v);
  } else if (high->is_number_integer()) {
    cursor.high = high->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (auto seen = value->find("seen"); seen != value->end()) {
    if (!seen->is_array()) return std::nullopt;
    for (const auto& id : *seen) {
      if (!id.is_string()) return std::nullopt;
      cursor.seen.insert(id.get<std::string>());
    }
  }
  return cursor;
}

std::string encode_cursor(const Cursor& cursor) {
  json::Value out = json::Value::object();
  out["high"] = cursor.high;
  json::Value seen = json::Value::array();
  for (const auto& id : cursor.seen) seen.push_back(id);
  out["seen"] = std::move(seen);
  return json::write_ordered(out);
}

}  // namespace

std::string imap_cursor_id(std::string_view folder_id, std::uint32_t uid_validity) {
  return "imap:" + std::string(folder_id) + ":" + std::to_string(uid_validity);
}

std::expected<std::vector<std::string>, mail::MailError> advance_notify_cursor(
    const store::MailStore& store, std::string_view cursor_id,
    const std::vector<CursorEntry>& entries) {
  const std::string key = std::string(store::kNotifyCursorPrefix) + std::string(cursor_id);
  auto stored = store::store_get_setting(store, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<Cursor> previous;
  if (*stored) previous = decode_cursor(**stored);

  Cursor working = previous.value_or(Cursor{});
  std::set<std::string> fresh;
  for (const auto& entry : entries) {
    if (entry.position < 0 || entry.id.empty()) continue;
    // Compared with the stored cursor, not the working one, so the order of `entries` does not
    // matter. With high 10 and seen {a}, the entries a at 10, b at 10 and c at 12 give b and c as
    // new and leave high 12, seen {c}.
    if (previous && entry.notify && entry.position >= previous->high &&
        !previous->seen.contains(entry.id))
      fresh.insert(entry.id);
    // Entries that do not qualify for an announcement move the mark too, so they are not announced
    // by a later call that finds them below it.
    if (entry.position > working.high) {
      working.high = entry.position;
      working.seen = {entry.id};
    } else if (entry.position == working.high) {
      working.seen.insert(entry.id);
    }
  }
  // Written even when `entries` is empty, after which the mailbox counts as met. If the write
  // fails, the caller gets the error and no ids.
  if (auto ok = store::store_put_setting(store, key, encode_cursor(working)); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::vector<std::string>(fresh.begin(), fresh.end());
}

}  // namespace kiv::app::sync
