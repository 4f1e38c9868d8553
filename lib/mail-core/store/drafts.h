// The shared pieces of every draft operation: one `local_drafts` row as a
// `LocalDraft`, and the draft's attachment list stored in `attachments_json`.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

// One attachment record: "id", "filename", "mime", "size" (by name or in
// that order); the caller finishes the reader.
mail::OutgoingAttachment read_outgoing_attachment(json::RecordReader& r);

// A JSON array of attachments, each an object ("id", "filename", "mime",
// "size"; other keys skipped) or a four-element array in that order.
std::expected<std::vector<mail::OutgoingAttachment>, json::JsonError>
deserialize_outgoing_attachments(std::string_view text);

// The twelve `local_drafts` columns in table order. A damaged attachment
// list fails the row (and so the caller's listing) as a conversion error of
// column 10.
mail::LocalDraft map_local_draft_row(Statement& row);

}  // namespace kiv::store
