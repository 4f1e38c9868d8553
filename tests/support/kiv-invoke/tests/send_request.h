// The send request of a pending AI draft as the draft review card makes it:
// the draft's own fields, approved by the user, under the level the card
// loaded; a command's refusal envelope; and the journal's facts as another
// process reads the private AI store's file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "tests/support/servers/child_process.h"

namespace kiv::testing {

inline json::Value send_request(const ai::DraftView& view) {
  return json::Value{
      {"draftId", view.id},          {"accountId", view.accountId}, {"to", view.to},
      {"subject", view.subject},     {"body", view.body},           {"humanApproved", true},
      {"clientClaim", "confirmSend"}};
}

inline json::Value refusal(std::string_view code, std::string_view message) {
  return json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// "reference state effect_id" of every fact in the order they were written,
// those `where` (an SQL condition on `record`) picks when one is given.
inline std::string fact_lines(const std::filesystem::path& db, std::string_view where = "") {
  std::string query =
      "SELECT reference || ' ' || json_extract(record,'$.state') || ' ' || "
      "json_extract(record,'$.effect_id') FROM ai_execution_facts";
  if (!where.empty()) query += " WHERE " + std::string(where);
  auto out = run_checked({"/usr/bin/sqlite3", "-readonly", db.string(), query + " ORDER BY rowid"},
                         {"PATH=/usr/bin:/bin"});
  return out ? *out : "sqlite3: " + out.error();
}

}  // namespace kiv::testing
