/*
 * Stores execution facts in one table, one row per principal, resource and reference, and decides
 * whether a new record may take the place of the stored one. Single writes go through
 * write_transaction, list writes through begin_list_write and then one commit; in both, the stored
 * row is read inside the transaction that changes it. The functions dispatched and outcome hold
 * the replacement rules and touch no database. The cached statements, the synchronous level and
 * the unsynced flag are shared, so the operations take mutex_ first, and the level is chosen
 * before BEGIN.
 */
#include "mail-ai/send/journal/private_journal.h"

#include <sqlite3.h>

#include <algorithm>

#include "mail-ai/send/journal/fact_record.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kSelectFact =
    "SELECT record FROM ai_execution_facts WHERE principal=?1 AND resource=?2 AND reference=?3";
// A conflict updates the row in place instead of deleting and inserting it, so the rowid stays and
// a rewritten fact keeps its position in the lists ordered by rowid.
constexpr std::string_view kUpsertFact =
    "INSERT INTO ai_execution_facts(principal,resource,reference,record) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(principal,resource,reference) DO UPDATE SET record=excluded.record";
constexpr std::string_view kDeleteFact =
    "DELETE FROM ai_execution_facts WHERE principal=?1 AND resource=?2 AND reference=?3";
constexpr std::string_view kListFacts =
    "SELECT record FROM ai_execution_facts WHERE principal=?1 AND (?2='' OR resource=?2) "
    "ORDER BY rowid";
// Served by the index on (principal, reference) that the journal's batch
// makes.
constexpr std::string_view kFactsByReference =
    "SELECT record FROM ai_execution_facts WHERE principal=?1 AND reference IN (SELECT value FROM "
    "json_each(?2)) ORDER BY rowid";
constexpr std::string_view kNotText = "stored execution fact is not text";

// Reset when the use ends, so that no read stays open on the connection.
struct InUse {
  PrivateStatement& stmt;
  ~InUse() { stmt.reset(); }
};

std::expected<std::optional<FactRecord>, std::string> select_fact(PrivateStatement& stmt,
                                                                  std::string_view principal,
                                                                  std::string_view resource,
                                                                  std::string_view reference) {
  // Declared before the binds, so the cached statement is reset on each way out, the error returns
  // included.
  InUse use{stmt};
  stmt.bind_text(1, principal).bind_text(2, resource).bind_text(3, reference);
  auto row = stmt.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row is a success holding an empty optional. Callers rely on this to tell a new key
  // from a failed read.
  if (!*row) return std::optional<FactRecord>();
  auto text = stmt.text(0);
  if (!text) return std::unexpected(std::string(kNotText));
  auto fact = parse_fact_record(*text);
  if (!fact) return std::unexpected(std::move(fact.error()));
  return std::optional<FactRecord>(std::move(*fact));
}

// Every row's record, parsed; the first failure ends the read.
std::expected<std::vector<FactRecord>, std::string> read_records(PrivateStatement& stmt) {
  // Nothing is reset here: the callers pass a statement of their own, which is finalized when they
  // return. After a failure the records read so far are dropped, so a caller never gets a partial
  // list.
  std::vector<FactRecord> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto text = stmt.text(0);
    if (!text) return std::unexpected(std::string(kNotText));
    auto fact = parse_fact_record(*text);
    if (!fact) return std::unexpected(std::move(fact.error()));
    out.push_back(std::move(*fact));
  }
}

// The attempt is left out of the comparison on purpose of the retry rule: the next attempt of the
// same request must still match here.
bool same_request(const FactRecord& a, const FactRecord& b) {
  return a.session_id == b.session_id && a.request_hash == b.request_hash &&
         a.environment == b.environment;
}

// A claim as its claimer wrote it, never carried by a request.
bool withdrawable(const FactRecord& stored, const FactRecord& claim) {
  return stored.kind == "background" && stored.state == FactState::dispatched &&
         claim.state == FactState::dispatched && same_dispatch_identity(stored, claim);
}

bool is_final(FactState state) {
  return state == FactState::completed || state == FactState::succeeded;
}

// The fact a dispatch writes, or its refusal.
std::expected<FactRecord, std::string> dispatched(FactRecord fresh,
                                                  const std::optional<FactRecord>& stored) {
  // Checked before the stored fact is looked at, so a record without a full key or with epoch 0 is
  // refused even when its key is new.
  if (fresh.request_ref.empty() || fresh.principal.empty() || fresh.resource.empty() ||
      fresh.epoch == 0) {
    return std::unexpected(std::string(kInvalidDispatchIdentity));
  }
  if (!stored) return fresh;
  if (!same_request(*stored, fresh)) return std::unexpected(std::string(kDispatchMismatch));
  // The one re-send: a model request whose answer was a 401, by the next
  // attempt.
  const bool answered_401 = stored->kind == "model" &&
                            stored->state == FactState::response_received &&
                            stored->http_status == 401;
  // With a stored attempt 1 answered 401, attempt 2 is accepted while 1 and 3 are refused. The
  // fresh record is returned without merging, so the 401 and the other results of the old attempt
  // do not carry over.
  if (answered_401 && fresh.attempt == stored->attempt + 1) return fresh;
  return std::unexpected(std::string(kAlreadyDispatched));
}

// The fact an outcome writes, or its refusal.
std::expected<FactRecord, std::string> outcome(FactRecord fresh,
                                               const std::optional<FactRecord>& stored) {
  if (!stored) return std::unexpected(std::string(kOutcomeBeforeDispatch));
  if (!same_dispatch_identity(*stored, fresh))
    return std::unexpected(std::string(kOwnershipChanged));
  // An equal attempt passes, since one attempt may report several outcomes: with attempt 2 stored,
  // 1 is stale while 2 and 3 go on.
  if (fresh.attempt < stored->attempt) return std::unexpected(std::string(kStaleAttempt));
  // A late outcome for a finished fact is not an error. The stored record is written again as it
  // was, with at most its reconciliation replaced, so a completed fact cannot fall back to an
  // earlier state.
  if (is_final(stored->state)) {
    FactRecord kept = *stored;
    if (fresh.reconciliation) kept.reconciliation = std::move(fresh.reconciliation);
    return kept;
  }
  // An outcome that leaves one of these fields empty must not erase what an earlier one recorded.
  // With status 200 stored, a fresh record without a status keeps 200, and one with 500 writes
  // 500.
  if (!fresh.http_status) fresh.http_status = stored->http_status;
  if (!fresh.server_request_id) fresh.server_request_id = stored->server_request_id;
  if (!fresh.prompt_tokens) fresh.prompt_tokens = stored->prompt_tokens;
  if (!fresh.completion_tokens) fresh.completion_tokens = stored->completion_tokens;
  if (!fresh.audit) fresh.audit = stored->audit;
  return fresh;
}

std::expected<void, std::string> upsert(PrivateStatement& stmt, const FactRecord& fact) {
  InUse use{stmt};
  // The key columns and the record text come from the same fact, so the key a row is found by
  // agrees with the record stored in it.
  const std::string text = write_fact_record(fact);
  stmt.bind_text(1, fact.principal)
      .bind_text(2, fact.resource)
      .bind_text(3, fact.request_ref)
      .bind_text(4, text);
  auto done = stmt.step();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// One write transaction: `choose` turns what the key holds (none, or the
// stored record) into the record to write, or refuses; a refusal or any
// failure rolls the transaction back.
template <class Choose>
std::expected<void, std::string> write_transaction(sqlite3* db, PrivateStatement& select,
                                                   PrivateStatement& put, const FactRecord& key,
                                                   Choose&& choose) {
  // IMMEDIATE, not DEFERRED: a transaction that reads and then asks for
  // the write lock cannot wait for another connection's commit (SQLite
  // answers busy at once when its snapshot went stale), so the write lock
  // is taken first and the busy timeout covers the wait.
  if (auto begun = run_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
  // COMMIT belongs to the steps inside the lambda, so a commit that fails is rolled back in the
  // same place as a refusal or a failed read.
  auto written = [&]() -> std::expected<void, std::string> {
    auto stored = select_fact(select, key.principal, key.resource, key.request_ref);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The key may refer to the very record that `choose` moves from, as it does in
    // PrivateJournal::write. It is therefore read in full before this call and must not be used
    // after it; the upsert takes its key from the chosen record.
    auto chosen = choose(std::move(*stored));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (auto written = upsert(put, *chosen); !written) return written;
    return run_batch(db, "COMMIT");
  }();
  // The rollback's own result is dropped so that the caller sees the first error.
  if (!written) (void)run_batch(db, "ROLLBACK");
  return written;
}

// Asks for the mode without changing it. Any failure counts as not WAL, which leaves writes
// synced: the costlier answer, but never the less durable one.
bool in_wal_mode(sqlite3* db) {
  auto stmt = PrivateStatement::prepare(db, "PRAGMA journal_mode");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  return stmt->text(0) == "wal";
}

}  // namespace

// db_ is declared before wal_, so the mode is read from the connection already moved into the
// member. A null connection skips the query.
PrivateJournal::PrivateJournal(PrivateConnection connection)
    : db_(std::move(connection)), wal_(db_ && in_wal_mode(db_.get())) {}

std::expected<void, std::string> PrivateJournal::begin_dispatch(FactRecord record) {
  return write(std::move(record), Rule::dispatch);
}

std::expected<void, std::string> PrivateJournal::record_outcome(FactRecord record) {
  return write(std::move(record), Rule::outcome);
}

std::expected<void, std::string> PrivateJournal::record_outcome_unsynced(FactRecord record) {
  return write(std::move(record), Rule::outcome, Sync::later);
}

// Must run outside a transaction, because SQLite refuses to change the synchronous level within
// one.
std::expected<void, std::string> PrivateJournal::use_sync(Sync sync) {
  const bool relax = sync == Sync::later && wal_;
  if (relax == relaxed_) return {};
  auto set = run_batch(db_.get(), relax ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
  if (set) relaxed_ = relax;
  return set;
}

std::expected<void, std::string> PrivateJournal::write(FactRecord record, Rule rule, Sync sync) {
  std::lock_guard lock(mutex_);
  // Relaxing may fail and leave the write synced; a synced write never
  // runs relaxed.
  if (auto ready = prepare_statements(); !ready) return ready;
  if (auto level = use_sync(sync); !level && sync == Sync::now) return level;
  auto written = write_transaction(
      db_.get(), *select_, *upsert_, record, [&](std::optional<FactRecord> stored) {
        // The record is moved from here while it also serves as the key, which works because the
        // key's row has already been read and `choose` runs only once.
        return rule == Rule::dispatch ? dispatched(std::move(record), stored)
                                      : outcome(std::move(record), stored);
      });
  // The level in force decides, not the one asked for: outside WAL mode, or when relaxing failed,
  // an unsynced request was committed with its sync and leaves nothing for settle.
  if (written) committed(relaxed_ ? Sync::later : Sync::now);
  // Back to FULL at once; if that fails, the next synced write tries again
  // before it writes.
  (void)use_sync(Sync::now);
  return written;
}

std::expected<void, std::string> PrivateJournal::prepare_statements() {
  for (auto [slot, sql] : {std::pair{&select_, kSelectFact}, std::pair{&upsert_, kUpsertFact},
                           std::pair{&delete_, kDeleteFact}}) {
    // Statements already prepared are kept, so a call after a partial failure goes on with the
    // missing ones.
    if (*slot) continue;
    auto prepared = PrivateStatement::prepare(db_.get(), sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // Built in place because PrivateStatement has no move assignment.
    slot->emplace(std::move(*prepared));
  }
  return {};
}

std::expected<void, std::string> PrivateJournal::settle() {
  std::lock_guard lock(mutex_);
  if (!unsynced_) return {};
  // The WAL file as SQLite holds it open; its sync is what a synced
  // commit would have done.
  sqlite3_file* wal = nullptr;
  // A null file or one without methods is not open, so there is nothing that could be synced. This
  // is an error rather than success, since an unsynced commit is known to be waiting.
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
      !wal || !wal->pMethods) {
    return std::unexpected(std::string("journal WAL unavailable"));
  }
  if (const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errstr(rc)));
  }
  // Reached only after a successful sync. A failed one leaves the flag set, so the next settle
  // tries again.
  unsynced_ = false;
  return {};
}

std::expected<void, std::string> PrivateJournal::record_reconciliation(const FactRecord& listed,
                                                                       json::Value reconciliation) {
  std::lock_guard lock(mutex_);
  if (auto level = use_sync(Sync::now); !level) return level;
  if (auto ready = prepare_statements(); !ready) return ready;
  auto written = write_transaction(
      db_.get(), *select_, *upsert_, listed,
      [&](std::optional<FactRecord> stored) -> std::expected<FactRecord, std::string> {
        if (!stored) return std::unexpected(std::string(kReconciledFactMissing));
        // `listed` is what the caller read earlier, outside this transaction. If the row has since
        // gone to another dispatch or carries another idempotency_uuid, the finding no longer
        // belongs to it and is refused.
        if (!same_dispatch_identity(*stored, listed) ||
            stored->idempotency_uuid != listed.idempotency_uuid) {
          return std::unexpected(std::string(kReconciledFactChanged));
        }
        // The stored record is changed rather than `listed`, so an outcome written since the
        // caller's read is not overwritten with older fields.
        stored->reconciliation = std::move(reconciliation);
        return std::move(*stored);
      });
  if (written) committed(Sync::now);
  return written;
}

std::expected<std::optional<FactRecord>, std::string> PrivateJournal::find_fact(
    std::string_view principal, std::string_view resource, std::string_view request_ref) {
  // Unlike read_fact, this keeps a database or parse failure apart from a missing fact.
  std::lock_guard lock(mutex_);
  if (auto ready = prepare_statements(); !ready) return std::unexpected(std::move(ready.error()));
  return select_fact(*select_, principal, resource, request_ref);
}

std::expected<bool, std::string> PrivateJournal::write_one(FactRecord record, Rule rule) {
  // The key has to be read before the record is moved into the rule below.
  auto stored = select_fact(*select_, record.principal, record.resource, record.request_ref);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto chosen = rule == Rule::dispatch ? dispatched(std::move(record), *stored)
                                       : outcome(std::move(record), *stored);
  // The rule's text is dropped here. Only the database's or the parser's failure travels as an
  // error, because the list callers treat the two differently: a failure undoes the transaction, a
  // refusal does not.
  if (!chosen) return false;
  if (auto put = upsert(*upsert_, *chosen); !put) return std::unexpected(std::move(put.error()));
  return true;
}

std::expected<void, std::string> PrivateJournal::begin_list_write() {
  if (auto level = use_sync(Sync::now); !level) return level;
  if (auto ready = prepare_statements(); !ready) return ready;
  return run_batch(db_.get(), "BEGIN IMMEDIATE");
}

std::expected<std::vector<bool>, std::string> PrivateJournal::begin_dispatches(
    std::vector<FactRecord> records) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (auto begun = begin_list_write(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<bool> written;
  written.reserve(records.size());
  for (FactRecord& record : records) {
    // Each record sees the rows written before it in the same transaction. Two new records with
    // one key, both in state dispatched, give true and then false.
    auto one = write_one(std::move(record), Rule::dispatch);
    if (!one) {
      (void)run_batch(db, "ROLLBACK");
      // A failure undoes the records already written too, so no partial vector is returned: the
      // caller must not send any of them on the strength of this call.
      return std::unexpected(std::move(one.error()));
    }
    written.push_back(*one);
  }
  if (auto done = run_batch(db, "COMMIT"); !done) {
    (void)run_batch(db, "ROLLBACK");
    return std::unexpected(std::move(done.error()));
  }
  // A transaction in which each record was refused writes no frame and syncs nothing. Calling
  // committed for it would clear unsynced_ while an earlier commit still waits for its sync.
  if (std::ranges::find(written, true) != written.end()) committed(Sync::now);
  return written;
}

std::expected<void, std::string> PrivateJournal::record_outcomes(std::vector<FactRecord> records) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (auto begun = begin_list_write(); !begun) return begun;
  // Starts out as success and takes an error only from a refusal. It is returned after the commit,
  // so an error from here can mean that part of the list was stored.
  std::expected<void, std::string> refused;
  bool wrote = false;
  for (FactRecord& record : records) {
    auto one = write_one(std::move(record), Rule::outcome);
    if (!one) {
      (void)run_batch(db, "ROLLBACK");
      return std::unexpected(std::move(one.error()));
    }
    // The records before a refused one stay written, as one by one.
    if (!*one) {
      // With three outcomes and the second refused, the first is committed, the third is never
      // tried and the caller gets this error.
      refused = std::unexpected(std::string("outcome refused"));
      break;
    }
    wrote = true;
  }
  if (auto done = run_batch(db, "COMMIT"); !done) {
    (void)run_batch(db, "ROLLBACK");
    return done;
  }
  if (wrote) committed(Sync::now);
  return refused;
}

std::expected<std::size_t, std::string> PrivateJournal::withdraw_claims(
    std::vector<FactRecord> records) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (auto begun = begin_list_write(); !begun) return std::unexpected(std::move(begun.error()));
  std::size_t deleted = 0;
  auto withdrawn = [&]() -> std::expected<void, std::string> {
    for (const FactRecord& claim : records) {
      auto stored = select_fact(*select_, claim.principal, claim.resource, claim.request_ref);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // A claim that is missing or has moved on is skipped without an error, so the caller learns
      // of it only through a count lower than the list's length.
      if (!*stored || !withdrawable(**stored, claim)) continue;
      // Scoped to one pass of the loop, so the delete is reset before the next claim binds its key
      // and before COMMIT runs.
      InUse use{*delete_};
      delete_->bind_text(1, claim.principal)
          .bind_text(2, claim.resource)
          .bind_text(3, claim.request_ref);
      if (auto done = delete_->step(); !done) return std::unexpected(std::move(done.error()));
      ++deleted;
    }
    return run_batch(db, "COMMIT");
  }();
  if (!withdrawn) {
    (void)run_batch(db, "ROLLBACK");
    return std::unexpected(std::move(withdrawn.error()));
  }
  // As with the dispatches, a transaction that deleted nothing must leave the unsynced flag alone.
  if (deleted > 0) committed(Sync::now);
  return deleted;
}

std::expected<std::vector<FactRecord>, std::string> PrivateJournal::list_facts(
    std::string_view principal, std::string_view resource) {
  std::lock_guard lock(mutex_);
  // Prepared for this call alone and finalized on return, so no read stays open and the cached
  // statements are untouched.
  auto stmt = PrivateStatement::prepare(db_.get(), kListFacts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, principal).bind_text(2, resource);
  return read_records(*stmt);
}

std::expected<std::vector<FactRecord>, std::string> PrivateJournal::find_facts_by_reference(
    std::string_view principal, const std::vector<std::string>& references) {
  // The references travel as one JSON array in one parameter, so the SQL stays the same for any
  // number of them. A reference named twice still yields its rows once, because IN only tests
  // membership.
  json::Value wanted = json::Value::array();
  for (const std::string& reference : references) wanted.push_back(reference);
  std::lock_guard lock(mutex_);
  auto stmt = PrivateStatement::prepare(db_.get(), kFactsByReference);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, principal).bind_text(2, wanted.dump());
  return read_records(*stmt);
}

std::optional<FactRecord> PrivateJournal::read_fact(std::string_view principal,
                                                    std::string_view resource,
                                                    std::string_view request_ref) {
  std::lock_guard lock(mutex_);
  // Failures to prepare, read or parse come back as none, the same as a missing fact. Code that
  // must not take a failure for a free key needs find_fact.
  if (!prepare_statements()) return std::nullopt;
  auto fact = select_fact(*select_, principal, resource, request_ref);
  if (!fact) return std::nullopt;
  return std::move(*fact);
}

}  // namespace kiv::ai
