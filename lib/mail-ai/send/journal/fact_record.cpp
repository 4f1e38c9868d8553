/*
 * Converts a journal fact to its stored JSON text and back. Writing appends each key by hand to
 * one string, which fixes the key order and makes absent values explicit nulls. Both readers, one
 * for text and one for a parsed value, share read_fields, so they apply the same defaults and
 * types. A new field has to be added in three places: read_fields, write_fact_record and the
 * member list in parse_fact_record.
 */
#include "mail-ai/send/journal/fact_record.h"

#include "base/json.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kRecordName = "FactRecord";

// The calls follow the order in which write_fact_record emits the keys, and the array form depends
// on that order, so a field must not be moved on one side alone. Fields read with a default
// tolerate a missing key; the optional ones stay empty.
FactRecord read_fields(json::RecordReader& r) {
  FactRecord f;
  f.request_ref = r.defaulted<std::string>("request_ref", {});
  f.kind = r.defaulted<std::string>("kind", {});
  f.authorization = r.defaulted<std::string>("authorization", {});
  // The position in this list is cast straight to FactState, so the names must stand in the
  // enumerators' order and match what fact_state_name writes. "queued", for instance, is position
  // 8. The fallback 0 is "dispatched", so a record without a state reads as a send whose outcome
  // is still open.
  f.state = static_cast<FactState>(
      r.defaulted_enum("state",
                       {"dispatched", "response_received", "completed", "rejected", "cancelled",
                        "pending_unknown", "failed", "succeeded", "queued"},
                       0));
  f.principal = r.defaulted<std::string>("principal", {});
  f.environment = r.defaulted<std::string>("environment", {});
  f.resource = r.defaulted<std::string>("resource", {});
  f.epoch = r.defaulted<std::uint64_t>("epoch", 0);
  f.operation = r.defaulted<std::string>("operation", {});
  f.session_id = r.defaulted<std::string>("session_id", {});
  f.request_hash = r.defaulted<std::string>("request_hash", {});
  f.idempotency_uuid = r.defaulted<std::string>("idempotency_uuid", {});
  f.server_request_id = r.optional<std::string>("server_request_id");
  f.effect_id = r.optional<std::string>("effect_id");
  f.http_status = r.optional<std::uint16_t>("http_status");
  f.attempt = r.defaulted<std::uint64_t>("attempt", 0);
  f.prompt_tokens = r.optional<std::uint64_t>("prompt_tokens");
  f.completion_tokens = r.optional<std::uint64_t>("completion_tokens");
  f.audit = r.optional<json::Value>("audit");
  f.reconciliation = r.optional<json::Value>("reconciliation");
  return f;
}

// The text starts as "{", so a length of 1 means no member has been written and no comma is due.
// Every member must go through here, or the separators go wrong.
void key(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  json::append_string(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::append_string(out, value);
}

// An absent value is written as null and an empty string as "", so the two stay distinct when read
// back.
void optional_text(std::string& out, std::string_view name,
                   const std::optional<std::string>& value) {
  key(out, name);
  if (value) {
    json::append_string(out, *value);
  } else {
    out += "null";
  }
}

template <class I>
void optional_number(std::string& out, std::string_view name, const std::optional<I>& value) {
  key(out, name);
  out += value ? std::to_string(*value) : "null";
}

// Sorting the keys makes equal content give equal text: {"b":1,"a":2} is stored as {"a":2,"b":1}.
void optional_value(std::string& out, std::string_view name,
                    const std::optional<json::Value>& value) {
  key(out, name);
  if (value) {
    json::append_sorted_compact(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// The state is written by name, not number, because the condition on the journal's dispatched rows
// compares $.state with the word 'dispatched'.
std::string write_fact_record(const FactRecord& f) {
  std::string out = "{";
  text(out, "request_ref", f.request_ref);
  text(out, "kind", f.kind);
  text(out, "authorization", f.authorization);
  text(out, "state", fact_state_name(f.state));
  text(out, "principal", f.principal);
  text(out, "environment", f.environment);
  text(out, "resource", f.resource);
  key(out, "epoch");
  out += std::to_string(f.epoch);
  text(out, "operation", f.operation);
  text(out, "session_id", f.session_id);
  text(out, "request_hash", f.request_hash);
  text(out, "idempotency_uuid", f.idempotency_uuid);
  optional_text(out, "server_request_id", f.server_request_id);
  optional_text(out, "effect_id", f.effect_id);
  optional_number(out, "http_status", f.http_status);
  key(out, "attempt");
  out += std::to_string(f.attempt);
  optional_number(out, "prompt_tokens", f.prompt_tokens);
  optional_number(out, "completion_tokens", f.completion_tokens);
  optional_value(out, "audit", f.audit);
  optional_value(out, "reconciliation", f.reconciliation);
  out += '}';
  return out;
}

std::expected<FactRecord, std::string> parse_fact_record(std::string_view text) {
  // Members the record does not read are skipped whatever their depth.
  json::ParseOptions options;
  // These are the keys read_fields asks for; one missing here would be treated as a member the
  // record does not read.
  options.measured_members = {"request_ref",
                              "kind",
                              "authorization",
                              "state",
                              "principal",
                              "environment",
                              "resource",
                              "epoch",
                              "operation",
                              "session_id",
                              "request_hash",
                              "idempotency_uuid",
                              "server_request_id",
                              "effect_id",
                              "http_status",
                              "attempt",
                              "prompt_tokens",
                              "completion_tokens",
                              "audit",
                              "reconciliation"};
  auto read = json::read_record(text, kRecordName, read_fields, json::Unknown::ignore, options);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// No parse options are needed, since the nesting was dealt with when the value was parsed. Only
// the message of a failure is passed on.
std::expected<FactRecord, std::string> read_fact_record(const json::Value& value) {
  auto read = json::read_record(value, kRecordName, read_fields, json::Unknown::ignore);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace kiv::ai
