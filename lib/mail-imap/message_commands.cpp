/*
 * Builds the commands that act on messages and folds the FETCH answers into flags, bodies and
 * sizes. A server may send FETCH data nobody asked for, so the folds drop entries without a UID,
 * and the flag folds also those whose UID was not requested. UidFlagsFold, FetchedMessages and
 * MessageSizes take one response at a time through add, so an answer need not be collected first.
 * Sizes lead to plan_fetch_windows, whose ranges have the form fetch_window_command expects. For
 * moves, check_move_request judges the arguments and choose_move_method picks the commands from
 * the server's capabilities; neither talks to the server.
 */
#include "mail-imap/message_commands.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/text.h"
#include "mail-imap/folder_commands.h"
#include "mail-imap/response_data.h"

namespace kiv::imap {
namespace {

// A linear scan, so unlike the binary search in UidFlagsFold it accepts UIDs in any order.
bool listed(const std::vector<uint32_t>& uids, uint32_t uid) {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

// {"\Seen", "\Flagged"} gives "(\Seen \Flagged)", and no flags give "()".
std::string flag_list(const std::vector<std::string>& flags) {
  std::string out = "(";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out += ' ';
    out += flags[i];
  }
  return out + ")";
}

// Covers both control ranges and DEL: 0x0A and 0x85 match, a space (0x20) does not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// System flags are case-insensitive in IMAP. Other flags and keywords, such as \Answered, are
// dropped.
mail::MessageFlags message_flags_of(const std::vector<std::string>& imap_flags) {
  mail::MessageFlags out;
  for (const auto& f : imap_flags) {
    if (text::equals_ignore_ascii_case(f, "\\Seen")) out.seen = true;
    if (text::equals_ignore_ascii_case(f, "\\Flagged")) out.flagged = true;
    if (text::equals_ignore_ascii_case(f, "\\Deleted")) out.deleted = true;
    if (text::equals_ignore_ascii_case(f, "\\Draft")) out.draft = true;
  }
  return out;
}

std::expected<Command, ImapError> uid_fetch_flags_command(std::string tag,
                                                          std::string_view uid_set) {
  return CommandBuilder(std::move(tag), "UID FETCH").raw(uid_set).raw("(UID FLAGS)").finish();
}

// Asks only for messages whose mod-sequence is above `modseq`, which needs CONDSTORE support. UID
// is not in the item list because a UID FETCH answer carries it anyway.
std::expected<Command, ImapError> uid_fetch_flags_changed_since_command(std::string tag,
                                                                        uint64_t modseq) {
  return CommandBuilder(std::move(tag), "UID FETCH")
      .raw("1:*")
      .raw("(FLAGS)")
      .raw("(CHANGEDSINCE " + std::to_string(modseq) + ")")
      .finish();
}

// The extended form is answered by one ESEARCH response with a compact UID set, not by SEARCH, so
// highest_searched_uid finds nothing in it.
std::expected<Command, ImapError> uid_search_all_set_command(std::string tag) {
  return CommandBuilder(std::move(tag), "UID SEARCH").raw("RETURN (ALL) ALL").finish();
}

std::expected<std::vector<UidFlags>, ImapError> uid_flags_of(const std::vector<Response>& untagged,
                                                             const std::vector<uint32_t>& asked) {
  std::vector<UidFlags> out;
  for (const Response& r : untagged) {
    if (r.name != "FETCH") continue;
    auto items = fetch_items_of(r);
    if (!items) return std::unexpected(items.error());
    // A requested UID reported without FLAGS still gets an entry, with default flags. One reported
    // twice gets two entries, in reply order.
    if (!items->uid || !listed(asked, *items->uid)) continue;
    out.push_back(
        {*items->uid, items->flags ? message_flags_of(*items->flags) : mail::MessageFlags{}});
  }
  return out;
}

// Expects ascending UIDs without duplicates. 1,2,3,5,7,8 becomes "1:3,5,7:8": `end` runs to the
// last consecutive UID, then `i` jumps past it. An empty span gives an empty string, which is no
// valid UID set.
std::string format_uid_ranges(std::span<const uint32_t> sorted_uids) {
  std::string out;
  for (size_t i = 0; i < sorted_uids.size();) {
    size_t end = i;
    while (end + 1 < sorted_uids.size() && sorted_uids[end + 1] == sorted_uids[end] + 1) ++end;
    if (!out.empty()) out += ',';
    out += std::to_string(sorted_uids[i]);
    if (end > i) out += fmt::format(":{}", sorted_uids[end]);
    i = end + 1;
  }
  return out;
}

std::expected<void, ImapError> UidFlagsFold::add(const Response& r) {
  if (r.name != "FETCH") return {};
  auto items = fetch_items_of(r);
  if (!items) return std::unexpected(items.error());
  // The binary search needs asked_ in ascending order; otherwise requested UIDs could be missed.
  if (!items->uid || !std::binary_search(asked_.begin(), asked_.end(), *items->uid)) return {};
  out_.push_back(
      {*items->uid, items->flags ? message_flags_of(*items->flags) : mail::MessageFlags{}});
  return {};
}

// Each of the three flags lands in exactly one list, so applying both lists sets the full state.
// With only `seen` true, \Seen is added while \Flagged and \Deleted are removed. `draft` is not
// carried over.
FlagChange flag_change_for(const mail::MessageFlags& flags) {
  FlagChange out;
  auto put = [&](bool on, const char* name) { (on ? out.add : out.remove).push_back(name); };
  put(flags.seen, "\\Seen");
  put(flags.flagged, "\\Flagged");
  put(flags.deleted, "\\Deleted");
  return out;
}

// The + and - forms touch only the flags named; a plain FLAGS would replace the others as well.
std::expected<Command, ImapError> uid_store_command(std::string tag, std::string_view uid_set,
                                                    bool add,
                                                    const std::vector<std::string>& flags) {
  return CommandBuilder(std::move(tag), "UID STORE")
      .raw(uid_set)
      .raw(add ? "+FLAGS" : "-FLAGS")
      .raw(flag_list(flags))
      .finish();
}

std::expected<Command, ImapError> uid_fetch_uid_command(std::string tag, std::string_view uid_set) {
  return CommandBuilder(std::move(tag), "UID FETCH").raw(uid_set).raw("(UID)").finish();
}

// An unreadable FETCH is passed over here, where uid_flags_of would return the error. UIDs that no
// longer exist are simply left out by the server.
bool reports_any_uid(const std::vector<Response>& untagged, const std::vector<uint32_t>& uids) {
  for (const Response& r : untagged) {
    if (r.name != "FETCH") continue;
    auto items = fetch_items_of(r);
    if (items && items->uid && listed(uids, *items->uid)) return true;
  }
  return false;
}

// Removes only messages that are both in the set and marked \Deleted; needs UIDPLUS.
std::expected<Command, ImapError> uid_expunge_command(std::string tag, std::string_view uid_set) {
  return CommandBuilder(std::move(tag), "UID EXPUNGE").raw(uid_set).finish();
}

// Removes every \Deleted message of the selected mailbox, including those marked by other clients.
std::expected<Command, ImapError> expunge_command(std::string tag) {
  return CommandBuilder(std::move(tag), "EXPUNGE").finish();
}

// BODY.PEEK fetches the whole message without setting \Seen, which a plain BODY[] would do.
std::expected<Command, ImapError> fetch_window_command(std::string tag, uint32_t first_uid,
                                                       uint32_t last_uid) {
  return CommandBuilder(std::move(tag), "UID FETCH")
      .raw(fmt::format("{}:{}", first_uid, last_uid))
      .raw("(BODY.PEEK[] FLAGS)")
      .finish();
}

std::expected<void, ImapError> FetchedMessages::add(Response&& response) {
  if (response.name != "FETCH") return {};
  // Takes the response apart so that the body can be moved along instead of copied.
  auto items = take_fetch_items(std::move(response));
  if (!items) return std::unexpected(items.error());
  // Flag updates the server reports during the command carry no body.
  if (!items->uid || !items->body) return {};
  // The first body for a UID wins. The UID is recorded only after the body check, so an earlier
  // flag update cannot block the real message.
  if (!seen_.insert(*items->uid).second) return {};
  messages_.push_back({std::move(*items->body),
                       items->flags ? message_flags_of(*items->flags) : mail::MessageFlags{},
                       *items->uid});
  return {};
}

std::expected<std::vector<FetchedMessage>, ImapError> fetched_messages_of(
    std::vector<Response>&& untagged) {
  FetchedMessages fold;
  for (Response& r : untagged) {
    if (auto added = fold.add(std::move(r)); !added) return std::unexpected(added.error());
  }
  return fold.take();
}

std::expected<Command, ImapError> fetch_sizes_command(std::string tag, uint32_t first_uid,
                                                      uint32_t last_uid) {
  return CommandBuilder(std::move(tag), "UID FETCH")
      .raw(fmt::format("{}:{}", first_uid, last_uid))
      .raw("(UID RFC822.SIZE)")
      .finish();
}

std::expected<void, ImapError> MessageSizes::add(const Response& response) {
  if (response.name != "FETCH") return {};
  auto items = fetch_items_of(response);
  if (!items) return std::unexpected(items.error());
  if (!items->uid) return {};
  // A missing size counts as 0, so the UID still ends up in a fetch window.
  sizes_.push_back({*items->uid, items->rfc822_size.value_or(0)});
  return {};
}

std::vector<MessageSize> MessageSizes::take() {
  // The sort must be stable so that unique keeps the first report of a UID: (9, 10), (4, 20), (9,
  // 30) as UID and size become (4, 20), (9, 10).
  std::stable_sort(sizes_.begin(), sizes_.end(),
                   [](const MessageSize& a, const MessageSize& b) { return a.uid < b.uid; });
  auto last =
      std::unique(sizes_.begin(), sizes_.end(),
                  [](const MessageSize& a, const MessageSize& b) { return a.uid == b.uid; });
  sizes_.erase(last, sizes_.end());
  return std::move(sizes_);
}

// Expects sizes in ascending UID order, as MessageSizes::take returns them. With max_bytes 100 and
// sizes 60, 30, 50, 200 for UIDs 1, 2, 5, 9, the windows are 1:2 (90 bytes), 5:5 (90 + 50 is too
// much) and 9:9. A message above the limit thus gets a window of its own and is not skipped.
std::vector<UidRange> plan_fetch_windows(const std::vector<MessageSize>& sizes,
                                         uint64_t max_bytes) {
  std::vector<UidRange> out;
  uint64_t bytes = 0;
  for (const MessageSize& m : sizes) {
    if (!out.empty() && bytes + m.size <= max_bytes) {
      out.back().second = m.uid;
      bytes += m.size;
      continue;
    }
    out.push_back({m.uid, m.uid});
    bytes = m.size;
  }
  return out;
}

std::expected<void, mail::MailError> check_move_request(const mail::FolderInfo& source,
                                                        const mail::FolderInfo& destination,
                                                        const std::vector<uint32_t>& uids) {
  // 0 is never a valid UID, and a move within the same folder or across accounts cannot be done by
  // one server command.
  bool refused = uids.empty() || listed(uids, 0) || source.accountId != destination.accountId ||
                 source.path == destination.path;
  for (size_t pos = 0; !refused && pos < destination.path.size();) {
    // Checks decoded characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would
    // look like a control character.
    auto c = text::next_char(destination.path, pos);
    if (c && is_control(*c)) refused = true;
  }
  if (refused) return std::unexpected(mail::MailError::invalid_argument(std::string(kInvalidMove)));
  return {};
}

// MOVE comes first because the server does it in one command. UIDPLUS permits expunging just the
// copied messages. With neither, only a plain EXPUNGE would remain, which also removes unrelated
// messages marked \Deleted, so the move is refused.
std::expected<MoveMethod, mail::MailError> choose_move_method(
    const std::vector<std::string>& capabilities) {
  if (announces(capabilities, "MOVE")) return MoveMethod::move;
  if (announces(capabilities, "UIDPLUS")) return MoveMethod::copy_and_expunge;
  return std::unexpected(mail::MailError::protocol(std::string(kCannotMoveSafely)));
}

std::expected<Command, ImapError> uid_move_command(std::string tag, std::string_view uid_set,
                                                   std::string_view destination) {
  return CommandBuilder(std::move(tag), "UID MOVE").raw(uid_set).mailbox(destination).finish();
}

// First step of copy_and_expunge. Mark and expunge the originals only after the copy has
// succeeded, or messages can be lost.
std::expected<Command, ImapError> uid_copy_command(std::string tag, std::string_view uid_set,
                                                   std::string_view destination) {
  return CommandBuilder(std::move(tag), "UID COPY").raw(uid_set).mailbox(destination).finish();
}

// .SILENT spares the server's FETCH reply with the new flags for each message.
std::expected<Command, ImapError> mark_deleted_command(std::string tag, std::string_view uid_set) {
  return CommandBuilder(std::move(tag), "UID STORE")
      .raw(uid_set)
      .raw("+FLAGS.SILENT (\\Deleted)")
      .finish();
}

// The message goes as a literal because it contains line breaks, which a quoted string cannot
// hold. \Seen keeps the stored copy from showing as unread.
std::expected<Command, ImapError> append_command(std::string tag, std::string_view path,
                                                 std::string_view message) {
  return CommandBuilder(std::move(tag), "APPEND")
      .mailbox(path)
      .raw("(\\Seen)")
      .literal(message)
      .finish();
}

// The command stays open until the client sends DONE, so no other command may go out before that.
std::expected<Command, ImapError> idle_command(std::string tag) {
  return CommandBuilder(std::move(tag), "IDLE").finish();
}

// Matches "* OK Still here" in any case. An OK with a response code is not a keep-alive, since the
// code may carry news.
bool is_idle_keep_alive(const Response& response) {
  return response.kind == ResponseKind::untagged && response.status == "OK" && !response.code &&
         text::equals_ignore_ascii_case(response.text, "Still here");
}

}  // namespace kiv::imap
