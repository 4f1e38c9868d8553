/*
 * Moves sends left in the dispatched state to an unknown result in two steps: one query collects
 * and parses their records, then the changed facts go back to the journal as one batch. An error
 * in either step is returned instead of a count.
 */
#include "mail-ai/send/settle.h"

#include <vector>

#include "mail-ai/send/journal/dispatched_sends.h"
#include "mail-ai/send/journal/fact_record.h"

namespace kiv::ai {
namespace {

// The dispatched sends through their partial index (the journal's batch
// makes it), not a pass over every fact; then their kind.
constexpr std::string_view kDispatchedDeliveries =
    "SELECT record FROM ai_execution_facts INDEXED BY ai_execution_facts_dispatched_sends "
    "WHERE " KIV_DISPATCHED_SEND_ROWS
    " AND CASE WHEN json_valid(record) THEN json_extract(record,'$.kind') IN ('smtp','center') "
    "ELSE 0 END ORDER BY rowid";

std::expected<std::vector<FactRecord>, std::string> dispatched_deliveries(PrivateJournal& journal) {
  return journal.with_connection(
      [](sqlite3* db) -> std::expected<std::vector<FactRecord>, std::string> {
        auto stmt = PrivateStatement::prepare(db, kDispatchedDeliveries);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        std::vector<FactRecord> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) return out;
          auto text = stmt->text(0);
          if (!text) continue;
          auto fact = parse_fact_record(*text);
          // One record that is valid JSON but does not parse as a fact fails the whole read, so
          // nothing is booked.
          if (!fact) return std::unexpected(std::move(fact.error()));
          out.push_back(std::move(*fact));
        }
      });
}

}  // namespace

std::expected<std::size_t, std::string> settle_interrupted_sends(PrivateJournal& journal) {
  auto facts = dispatched_deliveries(journal);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // Nothing to settle, so the journal is not asked to book an empty batch.
  if (facts->empty()) return 0;
  // Taken before the facts are moved into the journal.
  const std::size_t count = facts->size();
  for (FactRecord& fact : *facts) fact.state = FactState::pending_unknown;
  // One transaction, one sync, for all of them.
  if (auto booked = journal.record_outcomes(std::move(*facts)); !booked) {
    return std::unexpected(std::move(booked.error()));
  }
  return count;
}

}  // namespace kiv::ai
