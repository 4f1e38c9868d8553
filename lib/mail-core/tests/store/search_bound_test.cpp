// The structured search bounded by the trigram table against the walk it
// replaces, on a seeded store whose rows were written, changed, moved and
// deleted after the table was made: every page must equal the walk's page
// (rows, fields and the order of equal UIDs), through the bounded statement
// itself and through the search that picks between the two. A store from
// before the table gains it, with its rows, when it is opened again.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mail-core/store/messages.h"
#include "mail-core/store/search.h"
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

  std::mt19937 rng_{3};
};

TEST_F(BoundedSearch, BoundedPagesEqualTheWalk) {
  seed(1500);
  // Written after the table was made: changed texts and recipients, rows
  // deleted one by one and with their folder.
  exec(
      "UPDATE messages SET subject = 'Re: Project Atlas rollout plan' WHERE id IN ('m10', 'm11', "
      "'m700');"
      "UPDATE messages SET to_addr = 'boss@victim.example' WHERE id IN ('m3', 'm900');"
      "UPDATE messages SET preview = 'nothing left', from_name = 'Zed' WHERE id = 'm4';"
      "UPDATE messages SET seen = 1, flagged = 1 WHERE id = 'm21';"
      "DELETE FROM fts_index WHERE message_pk = 'm30';"
      "UPDATE messages SET id = 'renamed', subject = subject || ' rekeyed' WHERE id = 'm30';"
      "UPDATE messages SET to_addr = NULL WHERE id = 'm31';"
      "DELETE FROM messages WHERE id IN ('m21', 'm400', 'm701');"
      "DELETE FROM folders WHERE id = 'gone'");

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

  std::size_t bounded = 0;
  std::size_t non_empty = 0;
  for (const MessageSearchFilter& filter : filters) {
    const std::vector<SearchBound> bounds = build_search_bounds(filter);
    for (std::optional<std::string> account :
         {std::optional<std::string>("acc"), std::optional<std::string>("other"),
          std::optional<std::string>()}) {
      for (std::uint32_t limit : {1u, 10u, 50u, 200u}) {
        const auto walk = run(store(), build_message_search(filter, account, limit));
        SCOPED_TRACE(build_message_search(filter, account, limit).sql);
        for (const SearchBound& bound : bounds) {
          ++bounded;
          EXPECT_EQ(run(store(), build_bounded_message_search(filter, account, limit, bound)), walk)
              << bound.lookups[0].match << " limit " << limit;
        }
        auto searched = store_search_messages(store(), filter, account, limit);
        ASSERT_TRUE(searched) << format_mail_error(searched.error());
        EXPECT_EQ(*searched, walk) << "limit " << limit;
        non_empty += walk.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(bounded, 300u);
  EXPECT_GT(non_empty, 200u);
}

TEST_F(BoundedSearch, OnlyTermsOfThreeCharactersBoundTheSearch) {
  using Bounds = std::vector<SearchBound>;
  auto any = [](std::string phrase) {
    return SearchBound{{{"message_search_text", phrase},
                        {"message_search_people", "{from_name from_addr} : " + phrase}}};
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
       {one("message_search_people", "{from_name from_addr} : \"ann\""),
        one("message_search_people", "{to_addr} : \"boss\""),
        one("message_search_text", "{subject} : \"plan\"")}},
      {{.text_terms = {"q3 report"}, .has_attachments = true},
       {one("message_search_text", "\"q3 report\"")}},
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
