// Message commands by UID and what their answers mean: flag reads and
// writes, expunge, whole-message fetch windows, move, append and IDLE.
// Each command is built through the command writer; each fold reads the
// untagged responses of one command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-core/mail_records.h"
#include "mail-imap/command.h"
#include "mail-imap/error.h"
#include "mail-imap/response.h"

namespace kiv::imap {

// \Seen, \Flagged, \Deleted and \Draft (any letter case); \Answered,
// \Recent and keywords are not ours to map.
mail::MessageFlags message_flags_of(const std::vector<std::string>& imap_flags);

struct UidFlags {
  uint32_t uid = 0;
  mail::MessageFlags flags;
  friend bool operator==(const UidFlags&, const UidFlags&) = default;
};

// UID FETCH <set> (UID FLAGS)
std::expected<Command, ImapError> uid_fetch_flags_command(std::string tag,
                                                          std::string_view uid_set);
// UID FETCH 1:* (FLAGS) (CHANGEDSINCE <modseq>) (RFC 7162): every message
// whose flags changed after that mod-sequence.
std::expected<Command, ImapError> uid_fetch_flags_changed_since_command(std::string tag,
                                                                        uint64_t modseq);
// UID SEARCH RETURN (ALL) ALL (RFC 4731): every UID of the folder as one
// compressed set.
std::expected<Command, ImapError> uid_search_all_set_command(std::string tag);
// The FETCH responses whose UID was asked for, in the order received.
std::expected<std::vector<UidFlags>, ImapError> uid_flags_of(const std::vector<Response>& untagged,
                                                             const std::vector<uint32_t>& asked);

// Ascending, distinct UIDs as a sequence set of runs: {1,2,3,7,9,10} is
// "1:3,7,9:10".
std::string format_uid_ranges(std::span<const uint32_t> sorted_uids);

// The flags of one UID FETCH (UID FLAGS), taken response by response so a
// large folder's answer is never held as parsed responses; only the UIDs
// asked for (ascending, distinct) are kept, in the order received.
class UidFlagsFold {
 public:
  explicit UidFlagsFold(std::span<const uint32_t> sorted_asked) : asked_(sorted_asked) {}
  std::expected<void, ImapError> add(const Response& r);
  std::vector<UidFlags> take() { return std::move(out_); }

 private:
  std::span<const uint32_t> asked_;
  std::vector<UidFlags> out_;
};

// A flag write as two lists: the flags to add and the flags to take away.
// Written with +FLAGS and -FLAGS so that \Answered, \Draft and keywords that
// other clients set stay as they are.
struct FlagChange {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
// \Seen, \Flagged and \Deleted each added when true and removed when false;
// draft is not written.
FlagChange flag_change_for(const mail::MessageFlags& flags);

// UID STORE <set> +FLAGS (...) or -FLAGS (...), not silent: the server
// answers with FETCH responses that carry the UIDs it touched.
std::expected<Command, ImapError> uid_store_command(std::string tag, std::string_view uid_set,
                                                    bool add,
                                                    const std::vector<std::string>& flags);
// UID FETCH <set> (UID): which of the messages still exist.
std::expected<Command, ImapError> uid_fetch_uid_command(std::string tag, std::string_view uid_set);
// Whether any FETCH response carries one of `uids`.
bool reports_any_uid(const std::vector<Response>& untagged, const std::vector<uint32_t>& uids);

// UID EXPUNGE <set> (UIDPLUS: only the listed messages go) and plain EXPUNGE.
std::expected<Command, ImapError> uid_expunge_command(std::string tag, std::string_view uid_set);
std::expected<Command, ImapError> expunge_command(std::string tag);

struct FetchedMessage {
  std::string raw;  // BODY[] exactly as the server sent it
  mail::MessageFlags flags;
  uint32_t uid = 0;
  friend bool operator==(const FetchedMessage&, const FetchedMessage&) = default;
};

// UID FETCH <first>:<last> (BODY.PEEK[] FLAGS), the window as given.
std::expected<Command, ImapError> fetch_window_command(std::string tag, uint32_t first_uid,
                                                       uint32_t last_uid);
// The FETCH responses with a UID and a body, folded one at a time as they
// arrive: the body is moved out of the response, and a UID sent again is
// dropped, so each message is kept (and stored, and counted) once, as its
// first copy.
class FetchedMessages {
 public:
  std::expected<void, ImapError> add(Response&& response);
  std::vector<FetchedMessage> take() { return std::move(messages_); }

 private:
  std::vector<FetchedMessage> messages_;
  std::unordered_set<uint32_t> seen_;
};
// The same fold over a whole answer, in the order received.
std::expected<std::vector<FetchedMessage>, ImapError> fetched_messages_of(
    std::vector<Response>&& untagged);

// UID FETCH <first>:<last> (UID RFC822.SIZE): what a window holds, so it
// can be fetched in parts bounded by bytes.
struct MessageSize {
  uint32_t uid = 0;
  uint64_t size = 0;  // 0 when the server gave none
  friend bool operator==(const MessageSize&, const MessageSize&) = default;
};
std::expected<Command, ImapError> fetch_sizes_command(std::string tag, uint32_t first_uid,
                                                      uint32_t last_uid);
// Folds the size answers one at a time; `take` gives them by ascending UID,
// the first answer for a UID kept.
class MessageSizes {
 public:
  std::expected<void, ImapError> add(const Response& response);
  std::vector<MessageSize> take();

 private:
  std::vector<MessageSize> sizes_;
};

// Consecutive runs of `sizes` (ascending UIDs) as UID ranges whose sizes add
// up to at most `max_bytes`; a message larger than that is a range alone.
using UidRange = std::pair<uint32_t, uint32_t>;
std::vector<UidRange> plan_fetch_windows(const std::vector<MessageSize>& sizes, uint64_t max_bytes);

// Move: MOVE where announced, else UID COPY + \Deleted + UID EXPUNGE with
// UIDPLUS; a server with neither cannot move safely.
enum class MoveMethod { move, copy_and_expunge };

inline constexpr std::string_view kInvalidMove = "Invalid message move";
inline constexpr std::string_view kCannotMoveSafely = "Server cannot safely move selected messages";
inline constexpr std::string_view kIdentityChangedBeforeMove =
    "Mailbox identity changed before move";
inline constexpr std::string_view kIdentityChangedBeforeRefresh =
    "Mailbox identity changed before flag refresh";
inline constexpr std::string_view kIdentityChangedBeforeWrite =
    "Mailbox identity changed before flag write";
inline constexpr std::string_view kIdentityChangedBeforeFetch =
    "Mailbox identity changed before fetch";
inline constexpr std::string_view kMessageGone = "Message no longer exists";

// Refused (invalid argument "Invalid message move") for no UIDs, a UID 0,
// folders of two accounts, the same path twice, or a destination path
// holding a C0 or C1 control character.
std::expected<void, mail::MailError> check_move_request(const mail::FolderInfo& source,
                                                        const mail::FolderInfo& destination,
                                                        const std::vector<uint32_t>& uids);
std::expected<MoveMethod, mail::MailError> choose_move_method(
    const std::vector<std::string>& capabilities);

std::expected<Command, ImapError> uid_move_command(std::string tag, std::string_view uid_set,
                                                   std::string_view destination);
std::expected<Command, ImapError> uid_copy_command(std::string tag, std::string_view uid_set,
                                                   std::string_view destination);
// UID STORE <set> +FLAGS.SILENT (\Deleted)
std::expected<Command, ImapError> mark_deleted_command(std::string tag, std::string_view uid_set);

// APPEND "<path>" (\Seen) {n}: the message as a synchronising literal, no
// date (the server sets the internal date).
std::expected<Command, ImapError> append_command(std::string tag, std::string_view path,
                                                 std::string_view message);

// IDLE, its end, and the one line a server may send only to keep the
// connection alive ("* OK Still here", any letter case).
std::expected<Command, ImapError> idle_command(std::string tag);
inline constexpr std::string_view kIdleDone = "DONE\r\n";
bool is_idle_keep_alive(const Response& response);

}  // namespace kiv::imap
