/*
 * Turns a `local_drafts` row into a `LocalDraft`, including the attachment list kept as JSON text
 * in one of its columns. The row mapper passes that text to the list parser, which reads the
 * elements one by one through the record reader. A single bad element fails the whole list, and
 * the mapper then reports this on the row.
 */
#include "mail-core/store/drafts.h"

#include <fmt/format.h>

#include <utility>

namespace kiv::store {
namespace {

constexpr int kAttachmentsColumn = 10;

}  // namespace

mail::OutgoingAttachment read_outgoing_attachment(json::RecordReader& r) {
  mail::OutgoingAttachment a;
  a.id = r.required<std::string>("id");
  a.filename = r.required<std::string>("filename");
  a.mime = r.required<std::string>("mime");
  a.size = r.required<std::uint64_t>("size");
  return a;
}

std::expected<std::vector<mail::OutgoingAttachment>, json::JsonError>
deserialize_outgoing_attachments(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& root = doc->root();
  if (!root.is_array()) {
    return std::unexpected(json::JsonError::plain(
        fmt::format("invalid type: {}, expected a sequence", json::describe_found(root))));
  }
  std::vector<mail::OutgoingAttachment> out;
  out.reserve(root.size());
  for (size_t i = 0; i < root.size(); ++i) {
    json::RecordReader r(root[i], "OutgoingAttachment", &*doc, json::Path{i});
    auto item = read_outgoing_attachment(r);
    // Reading the fields returns plain values even when one is missing or has the wrong type; the
    // error shows only here, so the item may be kept only after this check.
    if (auto done = r.finish(json::Unknown::ignore); !done) {
      return std::unexpected(std::move(done.error()));
    }
    out.push_back(std::move(item));
  }
  return out;
}

mail::LocalDraft map_local_draft_row(Statement& row) {
  mail::LocalDraft d;
  d.id = row.text(0);
  d.accountId = row.text(1);
  d.to = row.text(2);
  d.cc = row.text(3);
  d.bcc = row.text(4);
  d.subject = row.text(5);
  d.body = row.text(6);
  d.html = row.flag(7);
  d.inReplyTo = row.text(8);
  d.updatedAt = row.text(9);
  const std::string attachments = row.text(kAttachmentsColumn);
  d.originMessageId = row.optional_text(11);
  // A NULL column whose text does not parse leaves the list empty and the row valid; any other
  // unparsable text fails the row.
  if (auto list = deserialize_outgoing_attachments(attachments)) {
    d.attachments = std::move(*list);
  } else if (!row.is_null(kAttachmentsColumn)) {
    row.fail_row(fmt::format("Conversion error from type Text at index: {}, {}", kAttachmentsColumn,
                             list.error().message));
  }
  return d;
}

}  // namespace kiv::store
