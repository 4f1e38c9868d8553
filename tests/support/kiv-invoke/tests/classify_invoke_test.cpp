// ai_classify_now and ai_inbox_buckets through kiv-invoke's dispatcher with
// the real core and core host against the scripted provider fake: the
// reply table and a failing chunk, 150 messages in two runs, a run without
// a summarizer that claims nothing, two runs at once, many rounds of runs
// at once with mail stored meanwhile and cancellations, a message moved
// while the model answers, a pattern the matcher refuses, and the buckets'
// arguments and contents.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/kiv-invoke/tests/model_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/store_file.h"

namespace kiv::testing {
namespace {

using json::Value;

// The full reply of a successful run, so comparing with it checks the ok flag and the number of
// labels together.
Value count(std::uint32_t n) { return Value{{"ok", true}, {"data", n}}; }

// Fixture for runs over folder a:Work. The provider passes the ids of each prompt to a reply the
// test can swap, and counts how often each id was sent, which is how the tests prove that no
// message reaches the model twice.
class ClassifyInvoke : public ModelInvokeFixture {
 protected:
  using Reply = std::function<ScriptedAnswer(const std::vector<std::string>& ids, std::size_t)>;

  void SetUp() override {
    ModelInvokeFixture::SetUp();
    exec("INSERT INTO folders (id, account_id, name, path) VALUES ('a:Work','a','Work','Work')");
    provider_.emplace([this](const RecordedRequest& r, std::size_t index) {
      // Parsing is told not to throw, so a malformed body gives a discarded value instead of an
      // exception inside the provider's handler.
      const std::vector<std::string> ids =
          classify_prompt_ids(model_prompt_of(Value::parse(r.body, nullptr, false)));
      // Held while the reply runs, so replies run one at a time and may change variables they
      // capture without a lock of their own. A reply must not call reply_with, which would wait
      // for this same mutex.
      std::lock_guard lock(reply_mutex_);
      {
        // The ids are counted before the answer is made, so a request that later stalls or fails
        // still counts as sent. The lock order is reply_mutex_, then seen_mutex_.
        std::lock_guard seen(seen_mutex_);
        for (const auto& id : ids) ++sent_[id];
      }
      return reply_(ids, index);
    });
  }

  void exec(const std::string& statements) const { write_store(statements); }

  // `n` messages "<prefix>1".. of a:Work, later numbers newer.
  void put_mail(const std::string& prefix, int n, int first_uid, const std::string& from = "") {
    std::string statements;
    for (int i = 1; i <= n; ++i) {
      char date[32];
      // One message per minute, ten hours to a day, so the text order of the dates follows i: 150
      // gives day 01 at 02:30, and 600 gives day 02 at 00:00. Each call starts again at the same
      // date, so separate batches overlap in time.
      std::snprintf(date, sizeof date, "2026-11-%02d %02d:%02d:00", 1 + i / 600, (i / 60) % 10,
                    i % 60);
      const std::string id = prefix + std::to_string(i);
      // UIDs run from first_uid + 1 to first_uid + n; callers choose first_uid so that batches in
      // the folder do not share UIDs.
      statements +=
          "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, "
          "preview, date) VALUES ('" +
          id + "','a','a:Work'," + std::to_string(first_uid + i) + ",'Subject " + id + "','" +
          (from.empty() ? id + "@corp.test" : from) + "','Preview of " + id + "','" + date + "');";
    }
    exec(statements);
  }

  // Waits for a reply that is still running, so once this returns the old function and whatever it
  // captured are no longer in use.
  void reply_with(Reply reply) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
  }
  static Value classify(InvokeSession& s) {
    return s.resolve("ai_classify_now", Value{{"folderId", "a:Work"}});
  }
  // Returns a copy, so a test can loop over the counts or keep them as a snapshot while requests
  // still arrive.
  std::map<std::string, int> sent() {
    std::lock_guard lock(seen_mutex_);
    return sent_;
  }
  std::string labels_of(const std::string& prefix) const {
    return sql(
        "SELECT message_pk || '=' || label || '/' || source FROM message_labels "
        "WHERE message_pk LIKE '" +
        prefix + "%' ORDER BY message_pk");
  }

  // A message with two labels would give two rows, so equality with a single "label/source" also
  // shows that it has just one label.
  std::string label_of(const std::string& id) const {
    return sql("SELECT label || '/' || source FROM message_labels WHERE message_pk='" + id + "'");
  }

  std::mutex reply_mutex_;
  // The reply a test gets if it sets none: every id asked about is a newsletter.
  Reply reply_ = [](const std::vector<std::string>& ids, std::size_t) {
    return model_chat_reply(classify_verdicts(ids, "newsletter"));
  };
  std::mutex seen_mutex_;
  std::map<std::string, int> sent_;
};

// Each case uses two new messages, because those of a refused reply stay claimed and would not be
// sent again. Verdicts are taken or refused as a whole: one bad entry leaves both messages
// unlabelled.
TEST_F(ClassifyInvoke, ReplyTableAndAFailingChunk) {
  auto s = start_configured();
  struct Case {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> answer;
    std::uint32_t labelled;
  };
  const Case cases[] = {
      // The core's structured contract refuses text around the object; the
      // reader's own tolerance of it is the engine's table.
      {"prose around",
       [](const auto& ids) { return "Sure!\n" + classify_verdicts(ids, "promotion") + "\nDone."; },
       0},
      {"white space around",
       [](const auto& ids) { return "\n " + classify_verdicts(ids, "promotion") + "\n"; }, 2},
      {"padding around the class",
       [](const auto& ids) { return classify_verdicts(ids, " promotion\n"); }, 2},
      {"two objects",
       [](const auto& ids) {
         // Each object alone would be a full answer; together they are not one JSON document.
         return classify_verdicts(ids, "promotion") + " " + classify_verdicts(ids, "important");
       },
       0},
      {"repeated id",
       [](const auto& ids) {
         // Two entries for two messages, so a check of the count alone would pass; the second
         // message has no verdict.
         return classify_verdicts({ids[0], ids[0]}, "promotion");
       },
       0},
      {"missing id", [](const auto& ids) { return classify_verdicts({ids[0]}, "promotion"); }, 0},
      {"extra id",
       [](const auto& ids) {
         // Both requested ids are answered correctly, yet the additional id from another folder
         // makes the whole reply void.
         return classify_verdicts({ids[0], ids[1], "a:INBOX:1"}, "promotion");
       },
       0},
      {"class in other case", [](const auto& ids) { return classify_verdicts(ids, "Promotion"); },
       0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "t" + std::to_string(++round) + "-";
    put_mail(prefix, 2, round * 10);
    reply_with([&c](const std::vector<std::string>& ids, std::size_t) {
      return model_chat_reply(c.answer(ids));
    });
    const std::size_t before = provider_->requests().size();
    EXPECT_EQ(classify(*s), count(c.labelled));
    // Exactly one request more: a refused reply is not asked for again, and messages left over
    // from earlier cases are not sent with the new ones.
    EXPECT_EQ(provider_->requests().size(), before + 1);
    EXPECT_EQ(labels_of(prefix), c.labelled == 0
                                     ? "<none>"
                                     : prefix + "1=promotion/llm|" + prefix + "2=promotion/llm");
  }

  // A 500 on the second of two chunks leaves only that chunk unlabelled,
  // and its messages, claimed, never reach the model again.
  put_mail("f-", 20, 500);
  std::vector<std::string> answered, failed;
  // Whichever chunk arrives first is the one that succeeds, so the test does not depend on the
  // order of the two. A repeat of that chunk would succeed again; any other ids get the 500.
  reply_with([&](const std::vector<std::string>& ids, std::size_t) {
    if (answered.empty() || answered == ids) {
      answered = ids;
      return model_chat_reply(classify_verdicts(ids, "important"));
    }
    failed = ids;
    return failing_answer(500, R"({"error":{"message":"boom"}})");
  });
  EXPECT_EQ(classify(*s), count(10));
  // Read after the run has ended, so this sets no limit on the requests the failing chunk took; it
  // only fixes the number that the next run must not raise.
  const std::size_t after = provider_->requests().size();
  ASSERT_EQ(failed.size(), 10u);
  for (const auto& id : answered) EXPECT_EQ(label_of(id), "important/llm") << id;
  for (const auto& id : failed) EXPECT_EQ(label_of(id), "<none>") << id;
  EXPECT_EQ(sql("SELECT count(*) FROM message_labels WHERE message_pk LIKE 'f-%'"), "10");
  // The provider would now accept everything, so a zero from the next run means that nothing was
  // sent, not that it failed again.
  reply_with([](const std::vector<std::string>& ids, std::size_t) {
    return model_chat_reply(classify_verdicts(ids, "important"));
  });
  // a:INBOX:1 belongs to another folder; the Work folder has nothing open.
  EXPECT_EQ(classify(*s), count(0));
  EXPECT_EQ(provider_->requests().size(), after);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// A run takes at most 100 messages in chunks of ten: 10 requests for the first hundred, 5 for the
// remaining 50, and none once the folder is done.
TEST_F(ClassifyInvoke, HundredFiftyInTwoRunsNewestFirst) {
  put_mail("m", 150, 0);
  auto s = start_configured();
  EXPECT_EQ(classify(*s), count(100)) << s->err();
  EXPECT_EQ(provider_->requests().size(), 10u);
  // The newest hundred: m51..m150.
  EXPECT_EQ(sql("SELECT count(*) FROM message_labels WHERE CAST(substr(message_pk, 2) AS "
                "INTEGER) > 50"),
            "100");
  EXPECT_EQ(classify(*s), count(50)) << s->err();
  EXPECT_EQ(provider_->requests().size(), 15u);
  EXPECT_EQ(classify(*s), count(0));
  EXPECT_EQ(provider_->requests().size(), 15u);
  for (const auto& [id, n] : sent()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(sent().size(), 150u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ClassifyInvoke, WithoutASummarizerNothingIsClaimed) {
  put_mail("n", 3, 0);
  {
    // The inner scope ends this session before the configured one opens on the same store.
    auto s = start();
    EXPECT_EQ(classify(*s), count(0));
    // An empty fact list is the point of the test: a claim made here would keep these messages
    // from the model in the next session.
    EXPECT_EQ(s->resolve("ai_execution_facts", Value{{"accountId", "a"}}),
              (Value{{"ok", true}, {"data", Value::array()}}));
    EXPECT_EQ(s->finish(), 0) << s->err();
  }
  EXPECT_TRUE(provider_->requests().empty());
  auto s = start_configured();
  EXPECT_EQ(classify(*s), count(3));
  EXPECT_EQ(labels_of("n"), "n1=newsletter/llm|n2=newsletter/llm|n3=newsletter/llm");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ClassifyInvoke, TwoRunsAtOnceLabelAndSendEachMessageOnce) {
  put_mail("c", 30, 0);
  auto s = start_configured();
  // Both runs are sent before either answer is read. The second names the same folder with a space
  // and a tab around it, so the two must meet on the trimmed id.
  const int first = s->send("ai_classify_now", Value{{"folderId", "a:Work"}});
  const int second = s->send("ai_classify_now", Value{{"folderId", " a:Work\t"}});
  const auto answers = s->answers_of({first, second}, std::chrono::seconds(180));
  // How the 30 messages divide between the two runs is left open; only the sum is fixed.
  std::uint32_t total = 0;
  for (const Value& a : answers) {
    ASSERT_TRUE(a.contains("resolve")) << a.dump();
    ASSERT_EQ(a["resolve"]["ok"], true) << a.dump();
    total += a["resolve"]["data"].get<std::uint32_t>();
  }
  EXPECT_EQ(total, 30u);
  EXPECT_EQ(sql("SELECT count(*) FROM message_labels WHERE message_pk LIKE 'c%'"), "30");
  EXPECT_EQ(sent().size(), 30u);
  for (const auto& [id, n] : sent()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// Many bounded rounds of what meets classification runs at once: two runs
// of the folder, mail stored meanwhile (on a connection of its own, as the
// sync stores it), and every other round the AI operations cancelled (the
// data reviews changed) while a model request is out. No message reaches
// the model twice, each round's answers add up to the labels written, and
// once the rounds are over quiet runs label every message except those a
// request carried in a cancelled round: they stay claimed, so none goes to
// the model a second time. A message that no request carried is never lost.
TEST_F(ClassifyInvoke, ConcurrentRunsStoredMailAndCancelsLoseNoMessage) {
  auto s = start_configured();
  constexpr int kRounds = 12;
  bool stall_next = false;  // under reply_mutex_
  reply_with([&](const std::vector<std::string>& ids, std::size_t) {
    ScriptedAnswer a = model_chat_reply(classify_verdicts(ids, "newsletter"));
    // The exchange clears the flag as it reads it, so just one request stalls and the others of
    // the round are answered at once.
    a.stall = std::exchange(stall_next, false);
    return a;
  });
  // Counts over all rounds so far, so a round has to compare it with the value taken before its
  // own runs.
  auto labelled = [&] {
    return std::stoi(
        sql("SELECT count(*) FROM message_labels l JOIN messages m ON m.id=l.message_pk "
            "WHERE m.folder_id='a:Work'"));
  };
  // Every id first sent during a cancelled round, including those whose request still succeeded.
  // It is therefore an upper bound on the messages that may end without a label.
  std::set<std::string> carried_when_cancelled;
  int uid = 0, cancels = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "r" + std::to_string(round) + "-";
    put_mail(prefix, 24, uid);
    uid += 24;
    // Two of them a built-in sender rule decides, with no model.
    exec("UPDATE messages SET from_addr='ci@github.com' WHERE id IN ('" + prefix + "1','" + prefix +
         "2')");
    // Odd rounds cancel, 6 of the 12. The stall is requested before either run is sent, so that a
    // request of this round is the one held back.
    const bool cancel = round % 2 == 1;
    if (cancel) {
      provider_->rearm();
      std::lock_guard lock(reply_mutex_);
      stall_next = true;
    }
    // Both values are taken before the runs start; otherwise ids or labels of this round could be
    // counted as old.
    const auto sent_before = sent();
    const int labels_before = labelled();
    const int first = s->send("ai_classify_now", Value{{"folderId", "a:Work"}});
    const int second = s->send("ai_classify_now", Value{{"folderId", "a:Work"}});
    // Stored while the two runs are open. These six may be picked up now or by a later run, so
    // nothing is expected of them within the round.
    put_mail(prefix + "s", 6, uid);
    uid += 6;
    if (cancel) {
      // The order matters: wait until a request is out, change the configuration and see it
      // accepted, then let the answer go. Released earlier, the request could finish before the
      // cancellation.
      ASSERT_TRUE(provider_->wait_stalled(std::chrono::seconds(120)));
      Value cfg = model_config();
      // The value carries the round number, so the configuration really differs from the one the
      // previous cancelled round set.
      cfg["cloudDataReviews"] = Value::array({"review-" + std::to_string(round)});
      ASSERT_EQ(s->resolve("ai_config_set", Value{{"cfg", cfg}})["ok"], true);
      provider_->release();
      ++cancels;
    }
    std::uint32_t answered = 0;
    for (const Value& a : s->answers_of({first, second}, std::chrono::seconds(180))) {
      ASSERT_TRUE(a.contains("resolve")) << a.dump();
      ASSERT_EQ(a["resolve"]["ok"], true) << a.dump();
      answered += a["resolve"]["data"].get<std::uint32_t>();
    }
    // Holds for cancelled rounds too: a run may report only the labels it wrote, not the messages
    // it claimed.
    EXPECT_EQ(static_cast<int>(answered), labelled() - labels_before);
    if (cancel) {
      for (const auto& [id, n] : sent())
        if (!sent_before.contains(id)) carried_when_cancelled.insert(id);
    }
  }
  ASSERT_EQ(cancels, kRounds / 2);
  // Without this the check on unlabelled messages could pass with no cancelled request to speak
  // of.
  EXPECT_FALSE(carried_when_cancelled.empty());

  // Quiet runs until nothing is left; each takes at most a hundred.
  for (int run = 0; run < 10 && classify(*s) != count(0); ++run) {
  }
  EXPECT_EQ(classify(*s), count(0));
  for (const auto& [id, n] : sent()) EXPECT_EQ(n, 1) << id << " reached the model twice";
  const std::string ids =
      sql("SELECT group_concat(id, ' ') FROM messages WHERE folder_id='a:Work'");
  std::istringstream all(ids);
  int messages = 0, unlabelled = 0;
  for (std::string id; all >> id;) {
    ++messages;
    if (label_of(id) != "<none>") continue;
    ++unlabelled;
    // The central rule: a message may lack a label only if it was sent in a cancelled round. One
    // that was merely claimed, or stored during the runs, must have been labelled by now.
    EXPECT_TRUE(carried_when_cancelled.contains(id))
        << id << " is unlabelled though no cancelled request carried it";
  }
  // Each round stores 24 messages and then 6, which makes 12 * 30 = 360.
  EXPECT_EQ(messages, kRounds * 30);
  EXPECT_LE(unlabelled, static_cast<int>(carried_when_cancelled.size()));
  EXPECT_EQ(s->finish(), 0) << s->err();
  // The earlier reply refers to stall_next, a local of this test, while the provider outlives the
  // test body; this one captures nothing.
  reply_with([](const std::vector<std::string>& ids, std::size_t) {
    return model_chat_reply(classify_verdicts(ids, "newsletter"));
  });
}

TEST_F(ClassifyInvoke, AMessageMovedWhileTheModelAnswersIsSkipped) {
  put_mail("v", 5, 0);
  auto s = start_configured();
  reply_with([](const std::vector<std::string>& ids, std::size_t) {
    ScriptedAnswer a = model_chat_reply(classify_verdicts(ids, "important"));
    a.stall = true;
    return a;
  });
  const int id = s->send("ai_classify_now", Value{{"folderId", "a:Work"}});
  ASSERT_TRUE(provider_->wait_stalled(std::chrono::seconds(120)));
  // Only the account changes and the folder id stays a:Work, so the label is held back because of
  // the account. The request is out at this moment, with v3 in its prompt.
  exec("UPDATE messages SET account_id='b' WHERE id='v3'");
  provider_->release();
  const Value answer = s->answer_of(id, std::chrono::seconds(180));
  // The other four verdicts of the same reply are still written; a moved message does not void the
  // chunk.
  EXPECT_EQ(answer["resolve"], count(4)) << answer.dump();
  EXPECT_EQ(labels_of("v"), "v1=important/llm|v2=important/llm|v4=important/llm|v5=important/llm");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// The back reference is the refused pattern. It would match the subject of p1, a run of 100 KiB of
// the letter a, so the label notification shows that the next rule decided instead. The other two
// patterns are accepted, (?i) letting "^weekly" match "WEEKLY report".
TEST_F(ClassifyInvoke, ARefusedPatternIsDroppedAndCounted) {
  exec(
      "INSERT INTO label_rules (id, match_kind, match_value, label, created_at) VALUES "
      "('r-back','subject_regex','(a)\\1','important',1),"
      "('r-nested','subject_regex','(a+)+$','notification',2),"
      "('r-case','subject_regex','(?i)^weekly','newsletter',3);"
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, date) VALUES "
      "('p1','a','a:Work',1,'" +
      std::string(100 * 1024, 'a') +
      "','x@corp.test','2026-11-01'),"
      "('p2','a','a:Work',2,'WEEKLY report','y@corp.test','2026-11-02')");
  auto s = start_configured();
  EXPECT_EQ(classify(*s), count(2));
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(labels_of("p"), "p1=notification/rule|p2=newsletter/rule");
  // The dropped rule keeps zero hits, and the two others gain one each.
  EXPECT_EQ(sql("SELECT id || ':' || hits FROM label_rules ORDER BY id"),
            "r-back:0|r-case:1|r-nested:1");
  const Value log = s->probe("privacy");
  ASSERT_TRUE(log.is_array()) << log.dump();
  // Two entries in order: the number of dropped rules, then the totals of the batch. Neither
  // detail holds a pattern or a subject.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0], (Value{{"operation", "classify:bad-rule-dropped"},
                           {"detail", "dropped=1"},
                           {"count", 0},
                           {"kind", 8},
                           {"flag", true}}));
  EXPECT_EQ(log[1]["operation"], "classify_batch");
  EXPECT_EQ(log[1]["detail"], "total=2 rule=2 llm=0");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ClassifyInvoke, BucketsAndTheirArguments) {
  // Each row covers one rule: b2 and b3 share a date, b4 has none, b5 is deleted, and b6 carries
  // two labels. The sources vary to show that they do not affect the bucket.
  exec(
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, date, deleted) VALUES "
      "('b1','a','a:Work',1,'s','2026-11-01',0), ('b2','a','a:Work',2,'s','2026-11-03',0), "
      "('b3','a','a:Work',3,'s','2026-11-03',0), ('b4','a','a:Work',4,'s',NULL,0), "
      "('b5','a','a:Work',5,'s','2026-11-05',1), ('b6','a','a:Work',6,'s','2026-11-06',0);"
      "INSERT INTO message_labels (message_pk, label, source) VALUES "
      "('b1','promotion','llm'), ('b2','promotion','rule'), ('b3','promotion','user'), "
      "('b4','promotion','llm'), ('b5','promotion','llm'), ('b6','important','llm'), "
      "('b6','promotion','user')");
  auto s = start();
  auto buckets = [&](const Value& args) { return s->resolve("ai_inbox_buckets", args); };
  const Value full = buckets(Value{{"folderId", " a:Work "}, {"limit", 1000}});
  // b6 appears in both of its buckets and b5 in none. With equal dates b3 comes before b2, and b4
  // without a date comes last.
  EXPECT_EQ(full, Value::parse(R"({"ok":true,"data":[
      {"class":"important","messageIds":["b6"],"hasUnclassified":false},
      {"class":"notification","messageIds":[],"hasUnclassified":false},
      {"class":"newsletter","messageIds":[],"hasUnclassified":false},
      {"class":"promotion","messageIds":["b6","b3","b2","b1","b4"],"hasUnclassified":false}]})"));
  EXPECT_EQ(full["data"][3]["messageIds"].dump(), R"(["b6","b3","b2","b1","b4"])");
  // The limit applies to the bucket after sorting, so the two newest remain.
  EXPECT_EQ(buckets(Value{{"folderId", "a:Work"}, {"limit", 2}})["data"][3]["messageIds"],
            Value::parse(R"(["b6","b3"])"));
  // No limit: the view's 200.
  EXPECT_EQ(buckets(Value{{"folderId", "a:Work"}})["data"][3]["messageIds"].size(), 5u);

  // One unlabelled message: doubly labelled b6 does not hide it.
  exec(
      "INSERT INTO messages (id, account_id, folder_id, uid, subject) VALUES "
      "('b7','a','a:Work',7,'s')");
  // Comparing totals would miss b7: the folder now has six messages that are not deleted and also
  // six label rows for them, since b6 has two. The limit of 1 shows that the flag does not depend
  // on how many ids are listed.
  EXPECT_EQ(buckets(Value{{"folderId", "a:Work"}, {"limit", 1}})["data"][0]["hasUnclassified"],
            true);
  // An unknown folder is not an error; it simply has nothing unclassified.
  EXPECT_EQ(buckets(Value{{"folderId", "nowhere"}, {"limit", 5}})["data"][0]["hasUnclassified"],
            false);

  const Value limit = model_failed("INVALID_ARGUMENT", "limit 需在 1–1000");
  // 0 and 1001 lie just outside the range, and 1000 was accepted above.
  EXPECT_EQ(buckets(Value{{"folderId", "a:Work"}, {"limit", 0}}), limit);
  EXPECT_EQ(buckets(Value{{"folderId", "a:Work"}, {"limit", 1001}}), limit);
  // Both arguments are wrong here, and the folder's message wins, so the folder is checked before
  // the limit.
  EXPECT_EQ(buckets(Value{{"folderId", " \t"}, {"limit", 0}}),
            model_failed("INVALID_ARGUMENT", "folder_id 不能为空"));
  // A negative limit is rejected at the call itself, whereas 0 resolves to a reply that carries an
  // error. A missing folderId below is rejected in the same way.
  EXPECT_TRUE(
      s->call("ai_inbox_buckets", Value{{"folderId", "a:Work"}, {"limit", -1}}).contains("reject"));
  // U+3000 is the ideographic space, so trimming covers Unicode white space and not just ASCII.
  EXPECT_EQ(s->resolve("ai_classify_now", Value{{"folderId", "\u3000 "}}),
            model_failed("INVALID_ARGUMENT", "folder_id 不能为空"));
  EXPECT_TRUE(s->call("ai_classify_now", Value::object()).contains("reject"));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
}  // namespace kiv::testing
