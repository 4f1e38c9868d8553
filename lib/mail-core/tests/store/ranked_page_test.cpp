// The search pages against the statements they replace, on a seeded store
// with the benchmark's skewed vocabulary: the ranked full-text page must
// equal bm25's full ranking (ids, exact scores and the order of equal
// scores), and the account's structured search must equal the page the
// account index did not serve (sorted by SQLite), on a store that gained
// the index when it was opened again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "mail-core/content/fts_terms.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/search.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// The full ranking: every match ranked before the limit.
constexpr std::string_view kFullRanking =
    "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) "
    "FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid "
    "WHERE fts.fts MATCH ?1 "
    "ORDER BY 2 LIMIT ?2";

// A few very common words and a long tail, as in mail text.
class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    for (int i = 0; i < 3000; ++i) vocabulary_.push_back("w" + std::to_string(i) + "q");
  }
  const std::string& pick() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto i = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
    return vocabulary_[std::min(i, vocabulary_.size() - 1)];
  }
  std::string text(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + pick();
    return out;
  }
  const std::string& at(std::size_t i) const { return vocabulary_[i]; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
};

std::vector<FtsHit> full_ranking(const MailStore& store, const std::string& match,
                                 std::uint32_t limit) {
  auto stmt = prepare(store, kFullRanking);
  EXPECT_TRUE(stmt);
  if (!stmt) return {};
  stmt->bind_text(1, match).bind_int(2, std::clamp<std::uint32_t>(limit, 1, 200));
  auto rows = collect_rows(*stmt, [](Statement& row) {
    std::string id = row.text(0);
    return FtsHit{std::move(id), row.real(1)};
  });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<FtsHit>{};
}

class RankedPages : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "acc");
    add_account(store(), "other");
    for (int f = 0; f < 4; ++f)
      add_folder(store(), "f" + std::to_string(f), "acc", "F" + std::to_string(f));
    add_folder(store(), "g", "other", "INBOX");
  }

  // `count` messages over four folders whose UIDs overlap, a few in the
  // other account; every 40th carries a CJK phrase, every 7th is deleted,
  // and 150 share one text so that equal scores straddle every page limit.
  void seed(int count) {
    auto tx = Transaction::begin(store());
    ASSERT_TRUE(tx);
    for (int i = 0; i < count; ++i) {
      testing::TestMessage m;
      m.id = "m" + std::to_string(i);
      m.account = i % 11 == 5 ? "other" : "acc";
      m.folder = m.account == "other" ? "g" : "f" + std::to_string(i % 4);
      m.uid = i / 4 + 1;
      m.deleted = i % 7 == 3;
      if (i % 13 == 0 && i < 150 * 13) {
        m.subject = "shared tiesubject";
        m.from_addr = "same@tie.example";
        m.preview = "tieword shared text";
        m.body = "tieword shared text";
      } else {
        m.subject = words_.text(6);
        m.from_name = words_.pick();
        m.from_addr = words_.pick() + "@" + words_.pick() + ".example";
        m.to_addr = words_.pick() + "@" + words_.pick() + ".example";
        m.preview = words_.text(20);
        m.body = m.preview + " " + words_.text(60);
      }
      if (i % 40 == 9) {
        m.subject += " 季度报告会议";
        m.body += " 请查看季度报告的附件";
      }
      m.subject = mail::fts_space_cjk(m.subject);
      m.body = mail::fts_space_cjk(m.body);
      add_message(store(), m);
    }
    ASSERT_TRUE(tx->commit());
  }

  // A message of the account "acc" with no text yet.
  static testing::TestMessage message_of_acc(std::string id, std::string folder, int uid) {
    testing::TestMessage m;
    m.id = std::move(id);
    m.account = "acc";
    m.folder = std::move(folder);
    m.uid = uid;
    return m;
  }

  // The search's page of `match` at each limit, against bm25's full ranking.
  void expect_pages_of_the_full_ranking(const std::string& match,
                                        std::initializer_list<std::uint32_t> limits) {
    for (std::uint32_t limit : limits) {
      auto page = store_fts_search(store(), match, limit);
      ASSERT_TRUE(page) << match << ": " << format_mail_error(page.error());
      EXPECT_EQ(*page, full_ranking(store(), match, limit)) << match << " limit " << limit;
    }
  }

  Words words_{7};
};

TEST_F(RankedPages, FullTextPagesEqualTheFullRanking) {
  seed(2500);
  // A full-text row whose map row is gone, among the best of a common word.
  exec(
      "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) VALUES (999999, "
      "'w0q w0q w0q w1q', 'w0q', '', 'w0q w0q', 'w0q w0q')");
  // Whole words that begin longer ones, and one that does not.
  for (int i = 0; i < 3; ++i) {
    testing::TestMessage m = message_of_acc("longer" + std::to_string(i), "f0", 5000 + i);
    m.subject = i == 0 ? "w3q w3qx w3qxy" : "w3qxy w0q";
    m.preview = i == 1 ? "Caseword casewords w0q" : "caseword";
    m.body = m.preview;
    add_message(store(), m);
  }
  // The search box's expressions, and others a caller may bind.
  std::vector<std::string> matches;
  for (const std::string& query : {
           words_.at(0),                         // in nearly every message
           words_.at(3),                         // common
           words_.at(30),                        // in one of a dozen or so
           words_.at(600),                       // rare
           words_.at(2999),                      // in few or none
           words_.at(0) + " " + words_.at(1),    // two common words
           words_.at(2) + " " + words_.at(700),  // a common and a rare word
           // Later words ranked only where the earlier ones matched: the
           // rare one first or last, a word after one that matches nothing.
           words_.at(700) + " " + words_.at(0) + " " + words_.at(2),
           words_.at(0) + " " + words_.at(2) + " " + words_.at(30),
           "nosuchwordanywhere " + words_.at(0),
           // A word that begins others, alone or last, in any case.
           std::string("w3q"),
           std::string("w3qx"),
           std::string("w3qxy"),
           std::string("CaseWord"),
           words_.at(0) + " caseword",
           std::string("Tieword"),
           words_.at(0) + "-w3qx",
           std::string("季度报告"),  // a CJK phrase
           std::string("tieword"),   // 150 equal scores
           "shared " + words_.at(0),
           std::string("w1"),  // a prefix of many words
           std::string("nosuchwordanywhere"),
       }) {
    auto match = mail::build_fts_match_query(query);
    ASSERT_TRUE(match) << query;
    matches.push_back(*match);
  }
  for (const char* raw : {"\"w0q w0q\"", "\"w0q w1q\"", "w0q OR w5q", "w0q NOT w1q",
                          "NEAR(w0q w2q, 3)", "subject : w0q", "{subject preview} : w1q w0q"}) {
    matches.emplace_back(raw);
  }
  for (const std::string& match : matches) {
    expect_pages_of_the_full_ranking(match, {0u, 1u, 7u, 50u, 200u, 500u});
  }
  EXPECT_EQ(store_fts_search(store(), "tieword", 200)->size(), 150u);
}

// Hits far apart (offsets that take two and three bytes to write) and in
// several columns, in rows of very different lengths: each row's hits and
// the tokens up to its last hit must be read exactly, or the page's
// rows, scores or cut-offs drift from bm25's.
TEST_F(RankedPages, HitsFarApartInSeveralColumnsRankAsBm25Does) {
  seed(200);
  auto filler = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " f" : "f") + std::to_string(i % 97) + "z";
    return out;
  };
  {
    auto tx = Transaction::begin(store());
    ASSERT_TRUE(tx);
    for (int k = 0; k < 60; ++k) {
      testing::TestMessage m = message_of_acc("far" + std::to_string(k), "f1", 9000 + k);
      m.subject = k % 3 == 0 ? "farword " + filler(k % 5) + " farword" : filler(3);
      m.to_addr = k % 4 == 1 ? "farword@far.example" : "x@far.example";
      m.preview = k % 5 == 2 ? filler(k) + " farword" : filler(4);
      m.body = filler(k * 7) + " farword " + filler(100 + k * 3) + " farword " +
               filler(k % 2 ? 17000 : k * 40) + " farword tail";
      if (k % 6 == 5) m.body += " " + filler(300 + k) + " farword";
      add_message(store(), m);
    }
    ASSERT_TRUE(tx->commit());
  }
  for (const std::string& query : {std::string("farword"), "farword " + words_.at(0),
                                   std::string("farword-tail"), std::string("farwor")}) {
    expect_pages_of_the_full_ranking(*mail::build_fts_match_query(query), {1u, 3u, 10u, 50u});
  }
}

// A word in thousands of messages that begins a few others: the search
// writes its prefix as those terms and ranks them as the one phrase. The
// pages must still be bm25's of the prefix, ties included. Messages are
// made in SQL, as enough of them for that form would take long one by one.
TEST_F(RankedPages, APrefixOfCommonWordsRanksAsThePrefix) {
  seed(300);
  exec(R"(
    CREATE TEMP TABLE made AS
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
    SELECT i, CASE WHEN i % 11 = 0 THEN 'meet agenda' ELSE 'note' END AS subject,
           CASE i % 5 WHEN 0 THEN 'meet' WHEN 1 THEN 'meets' WHEN 2 THEN 'meeting'
                      WHEN 3 THEN 'meetings' ELSE 'meetup' END ||
           ' w0q ' || CASE WHEN i % 3 = 0 THEN 'meet meet ' ELSE '' END ||
           CASE WHEN i % 7 = 0 THEN 'meeting w0q meetings ' ELSE '' END ||
           substr('filler words filler words filler words ', 1, (i % 4) * 13) AS body
    FROM n;
    INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, date,
                          seen, deleted, preview)
      SELECT 'b' || i, 'acc', 'f' || (i % 4), 10000 + i, subject, '', 'x@meet.example', NULL,
             0, 0, substr(body, 1, 12) FROM made;
    INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview)
      SELECT 100000 + i, subject, 'x@meet.example', '', body, substr(body, 1, 12) FROM made;
    INSERT INTO fts_index (message_pk, fts_rowid) SELECT 'b' || i, 100000 + i FROM made;
    DROP TABLE made;
  )");
  for (const std::string& query : {
           std::string("meet"),     // five terms, in every row
           std::string("Meeting"),  // two
           std::string("meet ") + words_.at(0),
           words_.at(0) + " meet",  // the group after a phrase in fewer rows
           words_.at(0) + "-meet",  // a phrase whose last word is the prefix
           std::string("meet meeting"),
           std::string("meetings meet agenda"),
       }) {
    expect_pages_of_the_full_ranking(*mail::build_fts_match_query(query),
                                     {0u, 1u, 7u, 50u, 200u, 500u});
  }
  // Groups that do not add up to the expression's phrases give no page.
  for (const char* groups : {"", "x", "2", "0 3", "2 2", " 2 1", "2 1 ", "2,1", "1 1 1 1"}) {
    auto stmt = prepare(store(),
                        "SELECT kiv_bm25_grouped_page(fts, ?2, 50, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) "
                        "FROM fts WHERE fts MATCH ?1 LIMIT 1");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, "(\"meet\" OR \"meets\") AND \"w0q\"").bind_text(2, groups);
    auto null = first_row(*stmt, [](Statement& row) { return row.is_null(0); });
    ASSERT_TRUE(null && *null) << groups;
    EXPECT_TRUE(**null) << groups;
  }
}

// The terms table a search makes goes with a caller's transaction that
// rolls back; the next search makes it again (and keeps its plain phrase)
// instead of failing on the statement kept from before.
TEST_F(RankedPages, TheTermsTableIsMadeAgainAfterTheTransactionThatMadeItRolledBack) {
  seed(300);
  auto terms_tables = [&] {
    auto stmt =
        prepare(store(), "SELECT count(*) FROM temp.sqlite_master WHERE name = 'kiv_fts_terms'");
    EXPECT_TRUE(stmt);
    return stmt ? first_row(*stmt, [](Statement& row) { return row.integer(0); })->value_or(-1)
                : -1;
  };
  const std::string match = *mail::build_fts_match_query(words_.at(0));
  {
    auto tx = Transaction::begin(store());
    ASSERT_TRUE(tx);
    auto page = store_fts_search(store(), match, 50);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, full_ranking(store(), match, 50));
    EXPECT_EQ(terms_tables(), 1);
  }
  EXPECT_EQ(terms_tables(), 0);
  for (int i = 0; i < 2; ++i) {
    auto page = store_fts_search(store(), match, 50);
    ASSERT_TRUE(page) << format_mail_error(page.error());
    EXPECT_EQ(*page, full_ranking(store(), match, 50));
    EXPECT_EQ(terms_tables(), 1);
  }
}

TEST_F(RankedPages, AFullTextRowWithoutItsMapRowStaysOutOfThePage) {
  seed(300);
  // The best-ranked rows of the word lose their map rows.
  exec(
      "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) VALUES "
      "(900001, 'w0q w0q w0q', 'w0q', '', 'w0q', 'w0q'), "
      "(900002, 'w0q w0q', 'w0q', '', 'w0q', 'w0q w0q')");
  const std::string match = *mail::build_fts_match_query(words_.at(0));
  auto page = store_fts_search(store(), match, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 50u);
  EXPECT_EQ(*page, full_ranking(store(), match, 50));
}

// A row whose stored lengths are gone or cut short is reported as the
// store's fault, by the page forms as by bm25 itself, never ranked as if
// its length were known.
TEST_F(RankedPages, AnUnreadableLengthFailsTheSearch) {
  seed(300);
  for (const std::string& query :
       {words_.at(0), words_.at(0) + " " + words_.at(3), std::string("w1")}) {
    const std::string match = *mail::build_fts_match_query(query);
    auto first = prepare(store(), "SELECT min(rowid) FROM fts WHERE fts MATCH ?1");
    ASSERT_TRUE(first);
    first->bind_text(1, match);
    const std::int64_t rowid =
        first_row(*first, [](Statement& row) { return row.integer(0); })->value_or(0);
    ASSERT_GT(rowid, 0) << match;
    for (const char* damage : {"UPDATE fts_docsize SET sz = x'' WHERE id = ?1",
                               "DELETE FROM fts_docsize WHERE id = ?1"}) {
      auto tx = Transaction::begin(store());
      ASSERT_TRUE(tx);
      auto stmt = prepare(store(), damage);
      ASSERT_TRUE(stmt);
      stmt->bind_int(1, rowid);
      ASSERT_TRUE(stmt->run());
      EXPECT_FALSE(store_fts_search(store(), match, 50)) << match << ": " << damage;
    }  // rolled back
    EXPECT_TRUE(store_fts_search(store(), match, 50)) << match;
  }
}

std::vector<std::string> plan_of(const MailStore& store, const SearchStatement& built) {
  auto stmt = prepare(store, "EXPLAIN QUERY PLAN " + built.sql);
  EXPECT_TRUE(stmt);
  if (!stmt) return {};
  for (std::size_t i = 0; i < built.params.size(); ++i) {
    stmt->bind_text(static_cast<int>(i + 1), built.params[i]);
  }
  auto rows = collect_rows(*stmt, [](Statement& row) { return row.text(3); });
  return rows ? *rows : std::vector<std::string>{};
}

bool uses(const std::vector<std::string>& plan, std::string_view what) {
  return std::ranges::any_of(plan, [&](const std::string& s) { return s.find(what) != s.npos; });
}

TEST_F(RankedPages, AccountSearchEqualsTheSortedPageOnAMigratedStore) {
  seed(1200);
  exec(
      "INSERT INTO attachments (id, message_pk, filename, mime) VALUES "
      "('a1', 'm8', 'report.PDF', 'application/pdf'), ('a2', 'm16', 'scan.heic', "
      "'application/octet-stream'), ('a3', 'm400', 'x.jpg', 'IMAGE/JPEG');"
      "UPDATE messages SET has_attachments = 1 WHERE id IN ('m8', 'm16', 'm400');"
      "UPDATE messages SET subject = subject || ' 50% off_now' WHERE id IN ('m12', 'm44', 'm46')");
  // A store from before the account index: the index goes, then comes back
  // when the store is opened again.
  exec("DROP INDEX idx_messages_account_uid");

  auto filters = [&] {
    std::vector<MessageSearchFilter> out(1);
    out.emplace_back().terms = {words_.at(0)};
    out.emplace_back().terms = {words_.at(40)};
    out.emplace_back().terms = {words_.at(1), words_.at(2)};
    out.emplace_back().terms = {"nosuchwordanywhere"};
    out.emplace_back().terms = {"50%"};
    out.emplace_back().terms = {"f_n"};
    out.emplace_back().subject_terms = {"off_now"};
    out.emplace_back().from_terms = {words_.at(5)};
    out.emplace_back().recipients = {words_.at(3)};
    out.emplace_back().text_terms = {"tieword"};
    out.emplace_back().has_attachments = true;
    out.emplace_back().attachment_kinds = {AttachmentKind::image};
    auto& mixed = out.emplace_back();
    mixed.from_terms = {words_.at(0)};
    mixed.terms = {words_.at(1)};
    mixed.subject_terms = {words_.at(2)};
    return out;
  }();
  struct Case {
    MessageSearchFilter filter;
    std::optional<std::string> account;
    std::uint32_t limit;
  };
  std::vector<Case> cases;
  for (const auto& f : filters) {
    for (std::optional<std::string> account :
         {std::optional<std::string>("acc"), std::optional<std::string>("other"),
          std::optional<std::string>()}) {
      for (std::uint32_t limit : {1u, 10u, 50u, 200u}) cases.push_back({f, account, limit});
    }
  }
  auto run_all = [&] {
    std::vector<std::vector<mail::MessageEnvelope>> out;
    for (const Case& c : cases) {
      auto rows = store_search_messages(store(), c.filter, c.account, c.limit);
      EXPECT_TRUE(rows) << format_mail_error(rows.error());
      out.push_back(rows ? *rows : std::vector<mail::MessageEnvelope>{});
    }
    return out;
  };
  MessageSearchFilter empty;
  const SearchStatement account_page = build_message_search(empty, std::string("acc"), 50);
  ASSERT_TRUE(uses(plan_of(store(), account_page), "TEMP B-TREE")) << account_page.sql;
  const auto before = run_all();

  store_.reset();
  auto reopened = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(reopened) << format_mail_error(reopened.error());
  store_.emplace(std::move(*reopened));
  const auto plan = plan_of(store(), account_page);
  EXPECT_TRUE(uses(plan, "idx_messages_account_uid"));
  EXPECT_FALSE(uses(plan, "TEMP B-TREE"));
  const auto after = run_all();

  ASSERT_EQ(before.size(), after.size());
  std::size_t non_empty = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << "case " << i << " limit " << cases[i].limit;
    non_empty += before[i].empty() ? 0 : 1;
  }
  EXPECT_GT(non_empty, cases.size() / 2);
  // Equal UIDs in one account: the folders in ascending order.
  auto page = store_search_messages(store(), empty, std::string("acc"), 8);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 8u);
  EXPECT_EQ((*page)[0].uid, (*page)[1].uid);
  EXPECT_LT((*page)[0].folderId, (*page)[1].folderId);
}

}  // namespace
}  // namespace kiv::store
