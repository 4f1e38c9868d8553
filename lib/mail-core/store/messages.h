// Message summaries (`MessageEnvelope`) read from the messages table, the
// collector every list query uses, and the single-message lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

// The head of every summary query; callers append WHERE, ORDER BY, LIMIT.
inline constexpr std::string_view kEnvelopeSelect =
    "SELECT id, account_id, folder_id, uid, message_id, subject, from_name, from_addr, to_addr, "
    "date, seen, flagged, deleted, draft, size, has_attachments, preview FROM messages";

// One row of `kEnvelopeSelect`'s columns; failures stay on the statement.
mail::MessageEnvelope read_envelope_row(Statement& row);

// Every row of a prepared and bound summary query, or the first failure.
Result<std::vector<mail::MessageEnvelope>> collect_message_envelopes(Statement& stmt);

// Summaries in the order of the ids; unknown ids and rows whose values do
// not fit the record are left out, an id given twice yields its record
// twice. A row the database fails to produce fails the call.
Result<std::vector<mail::MessageEnvelope>> store_get_envelopes_by_ids(
    const MailStore& store, const std::vector<std::string>& ids);
// The same without the recipients (`to` absent): the recipients are stored
// after the raw message, so reading them walks each row's overflow pages,
// which a caller that has no use for them (the new-mail candidates of a
// large first sync) need not pay.
Result<std::vector<mail::MessageEnvelope>> store_get_envelopes_without_recipients_by_ids(
    const MailStore& store, const std::vector<std::string>& ids);

// The stored source; nothing for an unknown message or a NULL source.
Result<std::optional<std::vector<std::uint8_t>>> store_get_message_raw(const MailStore& store,
                                                                       std::string_view id);

// The account id and stored source together; nothing when the message is
// unknown or has no source.
Result<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>>
store_get_message_account_and_raw(const MailStore& store, std::string_view id);

// Whether the sender is the message's own account (trimmed, ASCII case
// folded); nothing for an unknown message.
Result<std::optional<bool>> store_is_message_from_self(const MailStore& store, std::string_view id);

}  // namespace kiv::store
