/*
 * Turns view, pending and owned draft records into compact JSON text and back. Writing nests one
 * ordered value inside the next, owned around pending around view, and the order of the
 * assignments is the order of the keys in the stored text. Reading goes through one shared helper,
 * which hands the record's own reader function to the JSON library and passes a failure on as
 * plain text.
 */
#include "mail-ai/chat/drafts/draft_records.h"

#include "base/json.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kViewName = "DraftView";
constexpr std::string_view kPendingName = "PendingDraft";
constexpr std::string_view kOwnedName = "OwnedDraft";

// Repeated keys are refused inside the records only: an unknown member is
// skipped whatever it holds.
json::ParseOptions record_options(std::vector<std::string_view> members) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  options.measured_members = std::move(members);
  return options;
}

// The order of these reads matters: a record may also come as an array, whose elements are matched
// by position, so it has to stay the member order that draft_view_value writes.
DraftView read_view(json::RecordReader& r) {
  DraftView v;
  v.id = r.required<std::string>("id");
  v.inReplyTo = r.required<std::string>("inReplyTo");
  v.to = r.required<std::string>("to");
  v.subject = r.required<std::string>("subject");
  v.body = r.required<std::string>("body");
  v.quoted = r.required<std::string>("quoted");
  v.accountId = r.required<std::string>("accountId");
  v.createdAt = r.required<std::uint64_t>("createdAt");
  return v;
}

PendingDraft read_pending(json::RecordReader& r) {
  PendingDraft d;
  d.view = r.required_record("view", kViewName, read_view, json::Unknown::ignore);
  // Absent or null: no lock; in the array form the element is still counted.
  d.locked_to = r.nullable<std::string>("locked_to");
  return d;
}

OwnedDraft read_owned(json::RecordReader& r) {
  OwnedDraft o;
  o.principal = r.required<std::string>("principal");
  o.draft = r.required_record("draft", kPendingName, read_pending, json::Unknown::ignore);
  return o;
}

// The result type follows from what the given reader returns, so the three record types share this
// path. Of a parse error only the message is kept.
template <class F>
auto read_text(std::string_view text, std::string_view name, F&& read,
               std::vector<std::string_view> members)
    -> std::expected<std::invoke_result_t<F&, json::RecordReader&>, std::string> {
  auto out = json::read_record(text, name, read, json::Unknown::ignore,
                               record_options(std::move(members)));
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

json::Value pending_value(const PendingDraft& draft) {
  json::Value out = json::Value::object();
  out["view"] = draft_view_value(draft.view);
  // No lock is written as an explicit null and not left out, so the key is present either way. A
  // lock on an empty string is written as "" and stays distinct from null.
  out["locked_to"] = draft.locked_to ? json::Value(*draft.locked_to) : json::Value(nullptr);
  return out;
}

}  // namespace

json::Value draft_view_value(const DraftView& view) {
  json::Value out = json::Value::object();
  out["id"] = view.id;
  out["inReplyTo"] = view.inReplyTo;
  out["to"] = view.to;
  out["subject"] = view.subject;
  out["body"] = view.body;
  out["quoted"] = view.quoted;
  out["accountId"] = view.accountId;
  out["createdAt"] = view.createdAt;
  return out;
}

std::string serialize_draft_view(const DraftView& view) {
  return json::write_ordered(draft_view_value(view));
}

std::string serialize_pending_draft(const PendingDraft& draft) {
  return json::write_ordered(pending_value(draft));
}

std::string serialize_owned_draft(const OwnedDraft& draft) {
  json::Value out = json::Value::object();
  out["principal"] = draft.principal;
  out["draft"] = pending_value(draft.draft);
  return json::write_ordered(out);
}

std::expected<DraftView, std::string> deserialize_draft_view(std::string_view text) {
  // These are the keys read_view asks for; a new member has to be added here, in read_view and in
  // draft_view_value alike.
  return read_text(
      text, kViewName, read_view,
      {"id", "inReplyTo", "to", "subject", "body", "quoted", "accountId", "createdAt"});
}

std::expected<PendingDraft, std::string> deserialize_pending_draft(std::string_view text) {
  // Only the outer record's own keys are listed; those inside view are left to read_view.
  return read_text(text, kPendingName, read_pending, {"view", "locked_to"});
}

std::expected<OwnedDraft, std::string> deserialize_owned_draft(std::string_view text) {
  return read_text(text, kOwnedName, read_owned, {"principal", "draft"});
}

}  // namespace kiv::ai
