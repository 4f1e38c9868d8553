#include "mail-ai/send/settle.h"

#include <vector>

namespace kiv::ai {
namespace {

constexpr std::string_view kPrincipals =
    "SELECT DISTINCT principal FROM ai_execution_facts ORDER BY principal";

std::expected<std::vector<std::string>, std::string> journal_principals(PrivateJournal& journal) {
  return journal.with_connection(
      [](sqlite3* db) -> std::expected<std::vector<std::string>, std::string> {
        auto stmt = PrivateStatement::prepare(db, kPrincipals);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        std::vector<std::string> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) return out;
          if (auto text = stmt->text(0)) out.push_back(std::move(*text));
        }
      });
}

bool is_delivery(const FactRecord& fact) { return fact.kind == "smtp" || fact.kind == "center"; }

}  // namespace

std::expected<std::size_t, std::string> settle_interrupted_sends(PrivateJournal& journal) {
  auto principals = journal_principals(journal);
  if (!principals) return std::unexpected(std::move(principals.error()));
  std::size_t settled = 0;
  for (const std::string& principal : *principals) {
    auto facts = journal.list_facts(principal, "");
    if (!facts) return std::unexpected(std::move(facts.error()));
    for (FactRecord& fact : *facts) {
      if (!is_delivery(fact) || fact.state != FactState::dispatched) continue;
      fact.state = FactState::pending_unknown;
      if (auto booked = journal.record_outcome(std::move(fact)); !booked) {
        return std::unexpected(std::move(booked.error()));
      }
      ++settled;
    }
  }
  return settled;
}

}  // namespace kiv::ai
