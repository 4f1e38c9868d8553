// The structured search over the word bound against the walk it replaces,
// on a seeded store whose rows were written, changed, renamed and deleted
// (one by one and with their folder) around the bound's refreshes: with the
// bound absent, partly built (entries still queued) and fully built, every
// page must equal the walk's page (rows, fields and the order of equal
// UIDs), through the bounded statement itself and through the search that
// picks between the two; rows written by plain SQL too, on rowids freed by
// deleting the top rows and through INSERT OR REPLACE, none of which passes
// through the store's own insert. Also what each write leaves pending, what
// a refresh batch takes, and stores from before the bound and from before
// its high-water mark.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mail-core/store/accounts.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/search.h"
#include "mail-core/store/search_bound.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

std::vector<mail::MessageEnvelope> run(const MailStore& store, const SearchStatement& built) {
  auto stmt = prepare(store, built.sql);
  EXPECT_TRUE(stmt) << built.sql;
  if (!stmt) return {};
  for (std::size_t i = 0; i < built.params.size(); ++i) {
    stmt->bind_text(static_cast<int>(i + 1), built.params[i]);
  }
  auto rows = collect_message_envelopes(*stmt);
  EXPECT_TRUE(rows) << built.sql << ": " << format_mail_error(rows.error());
  return rows ? *rows : std::vector<mail::MessageEnvelope>{};
}

class BoundedSearch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "acc");
    add_account(store(), "other");
    for (int f = 0; f < 4; ++f) {
      add_folder(store(), "f" + std::to_string(f), "acc", "F" + std::to_string(f));
    }
    add_folder(store(), "g", "other", "INBOX");
    add_folder(store(), "gone", "other", "Old");
  }

  std::string pick() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return "w" + std::to_string(static_cast<int>(std::pow(u, 3.0) * 400)) + "q";
  }
  std::string text(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + pick();
    return out;
  }

  // Messages over folders whose UIDs overlap (and across the accounts), with
  // texts LIKE and the tokenizer could read apart: case, non-ASCII letters,
  // quotes, "%" and "_".
  void seed(int count) {
    static const std::vector<std::string> extras = {"Project Atlas rollout plan",
                                                    "PROJECT atlas ROLLOUT",
                                                    "Ärger über Öl",
                                                    "ärger",
                                                    "季度报告会议",
                                                    "50% off_now",
                                                    "say \"hi\" now",
                                                    "x",
                                                    "ab",
                                                    "tab\there"};
    auto tx = Transaction::begin(store());
    ASSERT_TRUE(tx);
    for (int i = 0; i < count; ++i) {
      testing::TestMessage m;
      m.id = "m" + std::to_string(i);
      m.account = i % 11 == 5 ? "other" : "acc";
      m.folder = m.account == "other" ? (i % 2 ? "g" : "gone") : "f" + std::to_string(i % 4);
      m.uid = i / 4 + 1;
      m.subject = text(5);
      m.from_name = pick();
      m.from_addr = pick() + "@" + pick() + ".example";
      if (i % 3) m.to_addr = pick() + "@" + pick() + ".example";
      m.preview = text(12);
      if (i % 17 == 4) m.subject += " " + extras[static_cast<std::size_t>(i / 17) % extras.size()];
      if (i % 23 == 7) m.preview += " " + extras[static_cast<std::size_t>(i / 23) % extras.size()];
      if (i % 29 == 3) m.from_name = extras[static_cast<std::size_t>(i / 29) % extras.size()];
      add_message(store(), m);
    }
    ASSERT_TRUE(tx->commit());
  }

  // Takes every queued entry off, in batches of `batch`.
  void refresh_all(std::uint32_t batch = 97) {
    for (int i = 0; i < 10000; ++i) {
      auto done = store_refresh_search_bound(store(), batch);
      ASSERT_TRUE(done) << format_mail_error(done.error());
      ASSERT_LE(done->indexed, batch);
      if (!done->more) return;
    }
    FAIL() << "the queue did not drain";
  }

  // Messages the refresh has still to index: the queue's and those stored
  // above the mark.
  std::int64_t queued() {
    auto pending = count_search_bound_pending(store(), 1'000'000);
    EXPECT_TRUE(pending) << format_mail_error(pending.error());
    return pending.value_or(-1);
  }
  std::int64_t queue_entries() { return query_int("SELECT COUNT(*) FROM search_bound_pending"); }
  std::int64_t mark() { return query_int("SELECT covered_rowid FROM search_bound_mark"); }
  std::int64_t top_rowid() { return query_int("SELECT coalesce(max(rowid), 0) FROM messages"); }

  // A message written with plain SQL, as a fixture or a tool would write it.
  void insert_directly(std::string_view verb, const std::string& id, const std::string& folder,
                       int uid, const std::string& subject) {
    exec(fmt::format(
        "{} INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "preview) VALUES ('{}', 'acc', '{}', {}, '{}', 'Wanda w5q', 'wanda@w9q.example', "
        "'rollout w3q notes')",
        verb, id, folder, uid, subject));
  }

  // Rows that bypass the store, on freed rowids and over existing rows:
  // every page must still show them while they wait for the refresh.
  void write_around_the_store() {
    const std::int64_t top = top_rowid();
    exec(
        "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages ORDER BY rowid DESC "
        "LIMIT 3)");
    EXPECT_LE(mark(), top_rowid()) << "the mark follows the top rows down";
    for (int i = 0; i < 3; ++i) {
      insert_directly("INSERT", "direct" + std::to_string(i), "f1", 9000 + i,
                      "Project Atlas rollout plan w0q direct");
    }
    EXPECT_EQ(top_rowid(), top) << "the freed rowids are handed out again";
    // Same id, new texts; then a new id over another message's UID.
    insert_directly("INSERT OR REPLACE", "m12", "f0", 4, "Re: Project w1q replaced");
    insert_directly("INSERT OR REPLACE", "replacer", "f2", 4, "ärger w2q replacer");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE id = 'm14'"), 0)
        << "the row at folder f2, UID 4 was replaced";
  }

  // Changed texts and recipients, a flag change, a renamed id, rows deleted
  // one by one and with their folder.
  void change_rows() {
    exec(
        "UPDATE messages SET subject = 'Re: Project Atlas rollout plan' WHERE id IN ('m10', "
        "'m11', 'm700');"
        "UPDATE messages SET to_addr = 'boss@victim.example' WHERE id IN ('m3', 'm900');"
        "UPDATE messages SET preview = 'nothing left', from_name = 'Zed' WHERE id = 'm4';"
        "UPDATE messages SET seen = 1, flagged = 1 WHERE id = 'm21';"
        "DELETE FROM fts_index WHERE message_pk = 'm30';"
        "UPDATE messages SET id = 'renamed', subject = subject || ' rekeyed' WHERE id = 'm30';"
        "UPDATE messages SET to_addr = NULL WHERE id = 'm31';"
        "DELETE FROM messages WHERE id IN ('m21', 'm400', 'm701');"
        "DELETE FROM folders WHERE id = 'gone'");
  }

  static std::vector<MessageSearchFilter> filters() {
    std::vector<MessageSearchFilter> filters;
    for (const char* term : {"w0q",
                             "w3q",
                             "w77q",
                             "w399q",
                             "Project Atlas rollout plan",
                             "project atlas",
                             "rollout",
                             "ärger",
                             "Ärger",
                             "über Öl",
                             "季度报告",
                             "50%",
                             "f_n",
                             "off_now",
                             "\"hi\"",
                             "say \"",
                             "ab",
                             "x",
                             "%",
                             "_",
                             "tab\there",
                             "nosuchwordanywhere",
                             "Re: Project",
                             "nothing left",
                             "rekeyed"}) {
      filters.emplace_back().terms = {term};
    }
    filters.emplace_back().terms = {"w1q", "w2q"};
    filters.emplace_back().terms = {"w1q", "ab"};
    filters.emplace_back().from_terms = {"w5q"};
    filters.emplace_back().from_terms = {"Zed"};
    filters.emplace_back().text_terms = {"w9q"};
    filters.emplace_back().recipients = {"victim.example"};
    filters.emplace_back().recipients = {"w7q"};
    filters.emplace_back().subject_terms = {"atlas"};
    {
      auto& mixed = filters.emplace_back();
      mixed.from_terms = {"w0q"};
      mixed.terms = {"w1q"};
      mixed.subject_terms = {"w2q"};
    }
    {
      auto& mixed = filters.emplace_back();
      mixed.terms = {"w6q"};
      mixed.has_attachments = true;
    }

    return filters;
  }

  // Every filter, account choice and limit: the bounded statement of each
  // bound and the search itself give the walk's page. Answers how many
  // pages the search read through the bound.
  std::size_t expect_walk_pages(std::string_view state) {
    SCOPED_TRACE(state);
    std::size_t bounded = 0;
    std::size_t non_empty = 0;
    std::size_t chosen = 0;
    for (const MessageSearchFilter& filter : filters()) {
      const std::vector<SearchBound> bounds = build_search_bounds(filter);
      for (std::optional<std::string> account :
           {std::optional<std::string>("acc"), std::optional<std::string>("other"),
            std::optional<std::string>()}) {
        for (std::uint32_t limit : {1u, 10u, 50u, 200u}) {
          const auto walk = run(store(), build_message_search(filter, account, limit));
          SCOPED_TRACE(build_message_search(filter, account, limit).sql);
          for (const SearchBound& bound : bounds) {
            ++bounded;
            EXPECT_EQ(run(store(), build_bounded_message_search(filter, account, limit, bound)),
                      walk)
                << bound.lookups[0].match << " limit " << limit;
          }
          auto searched = store_search_messages(store(), filter, account, limit);
          EXPECT_TRUE(searched) << format_mail_error(searched.error());
          if (!searched) continue;
          EXPECT_EQ(*searched, walk) << "limit " << limit;
          non_empty += walk.empty() ? 0 : 1;
          chosen += !bounds.empty() && chosen_bound(filter, limit) ? 1 : 0;
        }
      }
    }
    EXPECT_GT(bounded, 300u);
    EXPECT_GT(non_empty, 200u);
    return chosen;
  }

  // Whether the search would read through a bound: a statement reading the
  // candidates shows in the statement cache only then, so ask the planner's
  // way instead: the bound is used when its candidates, queued ones
  // included, are at most the cap.
  bool chosen_bound(const MessageSearchFilter& filter, std::uint32_t limit) {
    const auto cap = static_cast<std::int64_t>(160.0 * std::sqrt(static_cast<double>(limit)));
    auto pending = count_search_bound_pending(store(), cap);
    if (!pending || *pending > cap) return false;
    for (const SearchBound& bound : build_search_bounds(filter)) {
      std::int64_t total = *pending;
      for (const SearchBound::Lookup& lookup : bound.lookups) {
        total += query_int(fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH '{1}'",
                                       lookup.table, escape_quotes(lookup.match)));
      }
      if (total <= cap) return true;
    }
    return false;
  }

  static std::string escape_quotes(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  std::mt19937 rng_{3};
};

TEST_F(BoundedSearch, PagesEqualTheWalkWhateverTheBoundHolds) {
  seed(1500);
  EXPECT_EQ(queued(), 1500) << "every stored message waits for the refresh";
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows"), 0);
  expect_walk_pages("nothing indexed yet");

  // Part of the queue taken off: the rest stays a candidate of every bound.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(store_refresh_search_bound(store(), 200));
  EXPECT_EQ(queued(), 100);
  expect_walk_pages("100 still queued");

  refresh_all();
  EXPECT_EQ(queued(), 0);
  EXPECT_GT(expect_walk_pages("fully built"), 200u);

  change_rows();
  EXPECT_GT(queued(), 0);
  EXPECT_GT(expect_walk_pages("changed rows queued"), 200u);

  refresh_all();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows"),
            query_int("SELECT COUNT(*) FROM messages"))
      << "a deleted message's row is gone with the refresh";
  EXPECT_GT(expect_walk_pages("rebuilt after the changes"), 200u);

  write_around_the_store();
  EXPECT_EQ(queued(), 5 + queue_entries()) << "three inserted, two replaced";
  EXPECT_GT(expect_walk_pages("rows written around the store"), 200u);
  refresh_all();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(mark(), top_rowid());
  EXPECT_GT(expect_walk_pages("rebuilt after the writes around the store"), 200u);

  // Without the tables every search walks.
  exec(
      "DROP TRIGGER search_bound_queue_update; DROP TRIGGER search_bound_queue_delete; "
      "DROP TABLE search_bound_mark; DROP TABLE search_bound_text; "
      "DROP TABLE search_bound_people; DROP TABLE search_bound_rows; "
      "DROP TABLE search_bound_pending");
  for (const MessageSearchFilter& filter : filters()) {
    for (std::uint32_t limit : {1u, 50u}) {
      const auto walk = run(store(), build_message_search(filter, std::string("acc"), limit));
      auto searched = store_search_messages(store(), filter, std::string("acc"), limit);
      ASSERT_TRUE(searched) << format_mail_error(searched.error());
      EXPECT_EQ(*searched, walk);
    }
  }
}

// What each write leaves pending: each stored message (by its rowid, no
// queue entry), nothing for a flag, an unchanged text or the recipients (not
// in the bound), the old and the new id of a renamed message, one per deleted
// row (a folder's cascade too). A batch takes at most its size, the queue
// first, in one transaction, and reports what is left.
TEST_F(BoundedSearch, WritesQueueOnlyWhatTheBoundMustRead) {
  testing::TestMessage m{
      .id = "a", .account = "acc", .folder = "f0", .uid = 1, .subject = "Quarterly planning"};
  add_message(store(), m);
  exec("UPDATE messages SET to_addr = 'ann@example.test' WHERE id = 'a'");
  m.id = "b";
  m.uid = 2;
  add_message(store(), m);
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(queue_entries(), 0) << "an insert writes nothing for the bound";
  refresh_all();
  ASSERT_EQ(queued(), 0);

  struct Case {
    std::string sql;
    std::int64_t queued;
  };
  const std::vector<Case> cases = {
      {"UPDATE messages SET seen = 1, flagged = 1, size = 9 WHERE id = 'a'", 0},
      {"UPDATE messages SET subject = subject, preview = preview WHERE id = 'a'", 0},
      {"UPDATE messages SET subject = 'Quarterly plans' WHERE id = 'a'", 1},
      {"UPDATE messages SET to_addr = 'bob@example.test' WHERE id = 'b'", 0},
      {"UPDATE messages SET from_name = 'Bob' WHERE id = 'b'", 1},
      {"DELETE FROM fts_index WHERE message_pk = 'a'; UPDATE messages SET id = 'c' WHERE id = 'a'",
       2},
      {"DELETE FROM messages WHERE id = 'b'", 1},
      {"DELETE FROM folders WHERE id = 'f0'", 1},
      {"INSERT INTO messages (id, account_id, folder_id, uid) VALUES ('d', 'acc', 'f1', 7)", 1},
      {"INSERT OR REPLACE INTO messages (id, account_id, folder_id, uid, subject) VALUES ('d', "
       "'acc', 'f1', 7, 'Quarterly')",
       1},
      {"DELETE FROM messages WHERE id = 'd'", 1},
  };
  for (const Case& c : cases) {
    exec(c.sql);
    EXPECT_EQ(queued(), c.queued) << c.sql;
    refresh_all();
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_text"), 0);

  for (int i = 0; i < 5; ++i) {
    m.id = "n" + std::to_string(i);
    m.folder = "f1";
    m.uid = 10 + i;
    add_message(store(), m);
  }
  auto first = store_refresh_search_bound(store(), 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->indexed, 3u);
  EXPECT_TRUE(first->more);
  auto second = store_refresh_search_bound(store(), 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->indexed, 2u);
  EXPECT_FALSE(second->more);
  auto empty = store_refresh_search_bound(store(), 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->indexed, 0u);
  EXPECT_FALSE(empty->more);

  // The queue before the new rows, and the mark only as far as the batch got.
  exec("UPDATE messages SET subject = 'Quarterly review' WHERE id = 'n0'");
  m.id = "n5";
  m.uid = 15;
  add_message(store(), m);
  m.id = "n6";
  m.uid = 16;
  add_message(store(), m);
  const std::int64_t before = mark();
  auto mixed = store_refresh_search_bound(store(), 2);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->indexed, 2u);
  EXPECT_TRUE(mixed->more);
  EXPECT_EQ(queue_entries(), 0);
  EXPECT_EQ(mark(), query_int("SELECT rowid FROM messages WHERE id = 'n5'"));
  EXPECT_GT(mark(), before);
  EXPECT_EQ(queued(), 1);
}

// Removing an account leaves nothing of its mail in the bound: neither the
// rows already indexed nor the ones still queued; the other account's stay.
TEST_F(BoundedSearch, RemovingAnAccountLeavesNoneOfItsMailBehind) {
  const auto add = [&](std::string id, std::string account, std::string folder, int uid) {
    add_message(store(), testing::TestMessage{.id = std::move(id),
                                              .account = std::move(account),
                                              .folder = std::move(folder),
                                              .uid = uid,
                                              .subject = "Quarterly planning"});
  };
  add("a1", "acc", "f0", 1);
  add("a2", "acc", "f1", 2);
  add("o1", "other", "g", 1);
  add("o2", "other", "g", 2);
  refresh_all();
  add("a3", "acc", "f0", 3);
  add("o3", "other", "g", 3);

  ASSERT_TRUE(store_delete_account(store(), "acc"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows WHERE message_pk LIKE 'a%'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows"), 2);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_text"), 2);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_people"), 2);
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(queue_entries(), 0);
  EXPECT_EQ(query_int("SELECT id = 'o3' FROM messages WHERE rowid > (SELECT covered_rowid FROM "
                      "search_bound_mark)"),
            1);
  refresh_all();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_text WHERE search_bound_text MATCH "
                      "'Quarterly'"),
            3);
}

// A store from before the bound gains it at its next open with every
// message queued and nothing tokenised; an earlier build's bound, whose
// triggers tokenised on every write, is removed.
TEST_F(BoundedSearch, AnOlderStoreQueuesEveryMessageAtOpen) {
  seed(40);
  exec(
      "DROP TRIGGER search_bound_queue_update; DROP TRIGGER search_bound_queue_delete; "
      "DROP TABLE search_bound_mark; DROP TABLE search_bound_text; "
      "DROP TABLE search_bound_people; DROP TABLE search_bound_rows; "
      "DROP TABLE search_bound_pending;"
      "CREATE TABLE message_search_rows (id INTEGER PRIMARY KEY, message_pk TEXT);"
      "CREATE TRIGGER message_search_insert AFTER INSERT ON messages BEGIN "
      "INSERT INTO message_search_rows (message_pk) VALUES (new.id); END;");
  ASSERT_TRUE(migrate_store(store()));
  EXPECT_EQ(queued(), 40);
  EXPECT_EQ(queue_entries(), 0) << "pending by the mark, nothing written per message";
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'message_search%'"), 0);
  // Opening again queues nothing more.
  ASSERT_TRUE(migrate_store(store()));
  EXPECT_EQ(queued(), 40);
  refresh_all();
  MessageSearchFilter filter;
  filter.terms = {"w1q"};
  auto searched = store_search_messages(store(), filter, std::nullopt, 10);
  ASSERT_TRUE(searched);
  EXPECT_EQ(*searched, run(store(), build_message_search(filter, std::nullopt, 10)));
}

// A store whose bound queued every insert by a trigger: at its next open the
// trigger goes, what it queued stays queued, the rows it indexed stay, and
// the mark starts at the highest rowid; pages equal the walk's throughout.
TEST_F(BoundedSearch, ABoundThatQueuedItsInsertsKeepsItsQueueAtOpen) {
  seed(1500);
  refresh_all();
  exec(
      "DROP TRIGGER search_bound_queue_delete; DROP TABLE search_bound_mark;"
      "CREATE TRIGGER search_bound_queue_insert AFTER INSERT ON messages BEGIN "
      "INSERT INTO search_bound_pending (message_pk) VALUES (new.id); END;"
      "CREATE TRIGGER search_bound_queue_delete AFTER DELETE ON messages BEGIN "
      "INSERT INTO search_bound_pending (message_pk) VALUES (old.id); END;");
  for (int i = 0; i < 60; ++i) {
    insert_directly("INSERT", "late" + std::to_string(i), "f3", 5000 + i,
                    "Project Atlas rollout plan w0q late");
  }
  exec("UPDATE messages SET subject = 'Re: Project Atlas' WHERE id = 'm8'");
  ASSERT_EQ(queue_entries(), 61);

  ASSERT_TRUE(migrate_store(store()));
  EXPECT_EQ(
      query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_bound_queue_insert'"), 0);
  EXPECT_EQ(queue_entries(), 61);
  EXPECT_EQ(queued(), 61);
  EXPECT_EQ(mark(), top_rowid());
  EXPECT_GT(expect_walk_pages("the old queue kept"), 200u);

  write_around_the_store();
  EXPECT_GT(expect_walk_pages("the old queue and rows written around the store"), 200u);
  refresh_all();
  // The row a REPLACE removed over its UID fired no delete trigger: its
  // bound row only widens a bound, as the messages decide every match.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows r WHERE NOT EXISTS (SELECT 1 FROM "
                      "messages m WHERE m.id = r.message_pk)"),
            1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM search_bound_rows WHERE message_pk = 'm14'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM "
                      "search_bound_rows r WHERE r.message_pk = m.id)"),
            0);
  EXPECT_GT(expect_walk_pages("rebuilt after the open"), 200u);
}

TEST_F(BoundedSearch, OnlyTermsOfThreeCharactersBoundTheSearch) {
  using Bounds = std::vector<SearchBound>;
  auto any = [](std::string phrase) {
    return SearchBound{{{"search_bound_text", phrase}, {"search_bound_people", phrase}}};
  };
  auto one = [](std::string_view table, std::string match) {
    return SearchBound{{{table, std::move(match)}}};
  };
  struct Case {
    MessageSearchFilter filter;
    Bounds bounds;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{.terms = {"ab"}}, {}},
      {{.terms = {"季度"}}, {}},
      {{.terms = {"季度报"}}, {any("\"季度报\"")}},
      {{.terms = {std::string("a\0bc", 4)}}, {}},
      {{.terms = {"abc\xff"}}, {}},
      {{.terms = {"ab", "say \"hi\""}}, {any("\"say \"\"hi\"\"\"")}},
      {{.terms = {"w1q", "w2q"}}, {any("\"w1q\""), any("\"w2q\"")}},
      {{.from_terms = {"ann"}, .recipients = {"boss"}, .subject_terms = {"plan"}},
       {one("search_bound_people", "\"ann\""), one("search_bound_text", "{subject} : \"plan\"")}},
      {{.recipients = {"boss@victim.example"}}, {}},
      {{.text_terms = {"q3 report"}, .has_attachments = true},
       {one("search_bound_text", "\"q3 report\"")}},
      {{.filename_terms = {"report.pdf"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(build_search_bounds(c.filter), c.bounds);
}

// The bounded statement reads the candidates first and looks each message up
// by its id, never walking the messages.
TEST_F(BoundedSearch, BoundedStatementStartsFromTheCandidates) {
  MessageSearchFilter filter;
  filter.terms = {"atlas"};
  const SearchStatement built =
      build_bounded_message_search(filter, std::string("acc"), 10, build_search_bounds(filter)[0]);
  auto stmt = prepare(store(), "EXPLAIN QUERY PLAN " + built.sql);
  ASSERT_TRUE(stmt) << built.sql;
  for (std::size_t i = 0; i < built.params.size(); ++i) {
    stmt->bind_text(static_cast<int>(i + 1), built.params[i]);
  }
  auto plan = collect_rows(*stmt, [](Statement& row) { return row.text(3); });
  ASSERT_TRUE(plan);
  ASSERT_GE(plan->size(), 3u);
  std::size_t lookups = 0;
  bool by_id = false;
  for (const std::string& step : *plan) {
    EXPECT_EQ(step.find("SCAN messages"), std::string::npos) << step;
    lookups += step.find("VIRTUAL TABLE") != std::string::npos ? 1 : 0;
    by_id = by_id || step.find("SEARCH messages USING INDEX sqlite_autoindex_messages_1 (id=?)") !=
                         std::string::npos;
  }
  EXPECT_EQ(lookups, 2u) << "the texts and the addresses";
  EXPECT_TRUE(by_id);
}

}  // namespace
}  // namespace kiv::store
