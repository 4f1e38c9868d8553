/*
 * Answers a test's text queries about an AI back end with JSON values. The query picks the branch:
 * journal settings, a send decision, the privacy log or the opening of an execution context; any
 * other text gets the registry's epoch and the cancel flags. Opened contexts stay held by the
 * probe, so a test opens some first, acts on the back end, then asks again to see which were
 * cancelled. Failures reported by the calls come back as an object with a code and a message.
 */
#include "tests/support/kiv-invoke/execution_probe.h"

#include <sqlite3.h>

#include <variant>

#include "base/json.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/send/journal/private_journal.h"
#include "mail-ai/send/send_request_reader.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::invoke {

namespace {

// What the journal's own connection says of its settings; another process
// reading the file sees only its own connection's.
json::Value journal_settings(ai::AiBackend& vendor) {
  const ai::AiHostInstallation* host = vendor.host_installation();
  // Null for a missing host, a missing journal and a journal of another type alike; all three give
  // NO_JOURNAL.
  auto journal = host ? std::dynamic_pointer_cast<ai::PrivateJournal>(host->journal) : nullptr;
  if (!journal) return json::Value{{"error", {{"code", "NO_JOURNAL"}, {"message", ""}}}};
  return journal->with_connection([](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    json::Value value;  // null when the pragma cannot be read
    if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int(stmt, 0);
    }
    // Also reached when the prepare failed: finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    return json::Value{{"synchronous", std::move(value)}};
  });
}

json::Value error_value(const ai::AiError& error) {
  return json::Value{{"error", {{"code", error.code}, {"message", error.message}}}};
}

// The send decision of one request, as "approved"/"requireHuman"/"blocked"
// with its audit class or reason.
json::Value send_decision(ai::AiHooks& hooks, std::string_view request_text) {
  auto value = json::parse_strict(request_text);
  if (!value) return error_value(ai::ai_error_new("PROBE", "request is no JSON"));
  auto request = ai::read_send_request(*value);
  if (!request) return error_value(ai::ai_error_new("PROBE", request.error()));
  // Errors from here on carry the hook's own code, while the two checks above use PROBE, which
  // separates an unreadable request from a failed decision.
  auto decided = hooks.decide_ai_send(std::move(*request));
  if (!decided) return error_value(decided.error());
  if (const auto* approved = std::get_if<ai::SendApproved>(&*decided)) {
    return json::Value{{"approved", ai::send_audit_name(approved->audit)}};
  }
  if (const auto* asks = std::get_if<ai::SendRequiresHuman>(&*decided)) {
    return json::Value{{"requireHuman", ai::human_reason_name(asks->reason)}};
  }
  // The last alternative is taken without a test; std::get throws std::bad_variant_access if the
  // decision holds anything else.
  return json::Value{
      {"blocked", ai::block_reason_name(std::get<ai::SendBlocked>(*decided).reason)}};
}

}  // namespace

json::Value ExecutionProbe::answer(std::string_view what) {
  auto vendor = std::dynamic_pointer_cast<ai::AiBackend>(hooks_);
  if (!vendor) return json::Value{{"error", {{"code", "NO_BACK_END"}, {"message", ""}}}};
  const auto& runtime = vendor->execution();
  if (what == "journal") return journal_settings(*vendor);
  // The prefix is 7 characters with its space, so "decide {}" passes "{}" on; a bare "decide"
  // falls through to the epoch answer.
  if (what.starts_with("decide ")) return send_decision(*vendor, what.substr(7));
  if (what == "privacy") {
    json::Value entries = json::Value::array();
    for (const auto& e : vendor->privacy_log().entries()) {
      entries.push_back(json::Value{{"operation", e.operation},
                                    {"detail", e.detail},
                                    {"count", e.count},
                                    {"kind", e.kind},
                                    {"flag", e.flag}});
    }
    return entries;
  }
  if (what == "open") {
    auto created = ai::create_execution_context(runtime, "operation:probe", {});
    if (!created) {
      return json::Value{
          {"error", {{"code", created.error().code}, {"message", created.error().message}}}};
    }
    // Kept for the final branch, which lists the flags in order of opening. A failed open adds
    // nothing, so positions match the successful opens only.
    held_.push_back(*created);
    return json::Value{{"operationId", (*created)->operation_id()},
                       {"principal", (*created)->scope.principal},
                       {"epoch", (*created)->scope.epoch}};
  }
  json::Value cancelled = json::Value::array();
  for (const auto& context : held_) cancelled.push_back(context->cancelled->load());
  return json::Value{{"epoch", runtime->registry.epoch.load()}, {"cancelled", cancelled}};
}

}  // namespace kiv::invoke
