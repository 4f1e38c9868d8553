// The queue of local changes the mail server has not confirmed yet. The only
// kind written is a message's wanted flag set ("set_flags_v1").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

inline constexpr std::string_view kSetFlagsOpKind = "set_flags_v1";

struct PendingOp {
  std::string id;
  std::string account_id;
  std::string kind;
  std::uint32_t uid = 0;
  std::string folder_id;
  std::optional<std::string> payload;
  std::uint32_t retries = 0;
};

// The payload of a "set_flags_v1" operation.
struct PendingFlags {
  std::uint32_t uid_validity = 0;
  mail::MessageFlags flags;
  std::optional<std::string> raw_sha256;  // 64 lower-case hex digits
};

// {"uidValidity":…,"flags":{"seen":…,"flagged":…,"deleted":…,"draft":…},
// "rawSha256":…|null}, compact, in this member order.
std::string serialize_pending_flags(const PendingFlags& flags);

// Replaces any queued operation of the same kind for the message with a new
// one under a new time-based id. Runs inside the caller's transaction.
Result<void> store_queue_pending_op(const MailStore& store, std::string_view account_id,
                                    std::string_view folder_id, std::uint32_t uid,
                                    std::string_view kind, std::string_view payload);

// The account's operations, oldest first; one malformed row fails the list.
Result<std::vector<PendingOp>> store_list_pending_ops(const MailStore& store,
                                                      std::string_view account_id);

Result<bool> store_pending_op_exists(const MailStore& store, std::string_view op_id);

// Deleting a missing row is no error.
Result<void> store_delete_pending_op(const MailStore& store, std::string_view op_id);

// The server no longer has the message of a queued flag change: marks the
// local copy deleted (counters follow) and drops the operation, in one
// transaction. An operation of another kind, or whose message row is gone,
// is only dropped.
Result<void> store_resolve_pending_flag_op(const MailStore& store, std::string_view op_id);

}  // namespace kiv::store
