// The classification engine on its own ports: the rule pass and its order,
// the chunks and their exact prompt, the reading of the model's answers, a
// failed chunk that costs only itself, the refusals that fail a whole run,
// the initiating scope and the privacy entries.
#include "mail-ai/classify/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "mail-ai/classify/notify_rules.h"

namespace kiv::ai {
namespace {

using store::ClassifyCandidate;
using store::LabelRule;
using store::MatchKind;
using store::MessageClass;

class FakeMailboxes final : public AiMailboxSource {
 public:
  // Serves both overrides: the keys decide which messages are known, the values which account they
  // belong to.
  std::map<std::string, std::string> owner;  // message id -> account
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    std::vector<std::string> out;
    // Walks messages rather than accounts, so an account is listed once for each message it owns.
    for (const auto& [id, account] : owner) out.push_back(account);
    return out;
  }
  std::expected<std::string, std::string> message_account(
      std::string_view reference) const override {
    auto found = owner.find(std::string(reference));
    // An id that was never registered gives an error, which is how a test gets a message outside
    // the authorized mailboxes.
    if (found == owner.end()) return std::unexpected(std::string("message unavailable"));
    return found->second;
  }
};

// The arguments of one call to the record port, in the same order, so that the port can fill it
// with a braced list.
struct Logged {
  std::uint8_t kind;
  std::string operation;
  std::uint64_t count;
  std::string detail;
};

// The ids of a chunk as its prompt lines name them.
std::vector<std::string> ids_in(std::string_view data) {
  // The marker "- id=" is five characters long, hence at + 5, and the id runs to the next " | ":
  // "- id=a:INBOX:1 | from=" gives "a:INBOX:1". A subject or preview holding the marker would be
  // counted as another id, so test mail has to avoid it.
  std::vector<std::string> ids;
  for (std::size_t at = data.find("- id="); at != std::string_view::npos;
       at = data.find("- id=", at + 1)) {
    const std::size_t start = at + 5;
    ids.emplace_back(data.substr(start, data.find(" | ", start) - start));
  }
  return ids;
}

// Builds an answer that gives the same class to each id, in the shape the prompt asks for.
std::string reply_for(const std::vector<std::string>& ids, std::string_view klass) {
  json::Value items = json::Value::array();
  for (const auto& id : ids) items.push_back(json::Value{{"id", id}, {"class", klass}});
  return json::Value{{"items", items}}.dump();
}

class ClassifyBatchTest : public ::testing::Test {
 protected:
  using Answer = std::function<std::expected<std::string, AiError>(std::size_t, std::string_view)>;

  // The ports capture the fixture and read its fields when they are called. A test can therefore
  // change answer, installed or snapshot_error after building them, but they must not outlive the
  // fixture.
  ClassifyPorts ports() {
    ClassifyPorts p;
    p.snapshot = [this]() -> std::expected<mail::SlotConfig, AiError> {
      if (snapshot_error) return std::unexpected(*snapshot_error);
      return mail::SlotConfig{"p", "m", "https://model.test/v1", "openai_chat"};
    };
    p.accounts = [this]() -> const AiMailboxSource* { return installed ? &mailboxes : nullptr; };
    p.begin = [this](const mail::SlotConfig&,
                     std::string_view account) -> std::expected<AiCallContext, AiError> {
      // Adds the account for each operation that is begun, so the length of begun tells how many
      // chunks got that far.
      begun.emplace_back(account);
      AiCallContext operation;
      operation.scope =
          Scope{"mail", "production", "local:x", "mailbox:" + std::string(account), 7};
      return operation;
    };
    p.complete = [this](const AiCallContext&, std::string_view instruction, std::string_view data,
                        const Budget& budget) -> std::expected<std::string, AiError> {
      // These checks sit in the port, so they run for each model call that goes through it,
      // whatever the test is about.
      EXPECT_EQ(instruction, "你是邮件分类器，只输出 JSON。");
      EXPECT_EQ(budget.context_tokens, 8192);
      EXPECT_EQ(budget.reserved_output_tokens, 2048);
      EXPECT_EQ(budget.max_output_tokens, 2048);
      EXPECT_EQ(budget.l2_tokens, 4096);
      // Stored before answer runs, so size() - 1 is the zero-based number of this request: the
      // first call gets 0. Answers that fail one chunk depend on that number.
      prompts.emplace_back(data);
      return answer(prompts.size() - 1, data);
    };
    p.record = [this](std::uint8_t kind, std::string_view operation, std::uint64_t count,
                      std::string detail) {
      logged.push_back({kind, std::string(operation), count, std::move(detail)});
    };
    return p;
  }

  // Builds a candidate and registers its mailbox in one step. A candidate made without this helper
  // has no owner and is refused once the model would be needed.
  ClassifyCandidate mail(std::string id, std::string from, std::string subject,
                         std::string preview = "p", bool attachment = false,
                         std::string account = "a") {
    // Has to come before the return statement, which moves id away.
    mailboxes.owner[id] = std::move(account);
    return ClassifyCandidate{std::move(id),      std::move(from),    "Name",
                             std::move(subject), std::move(preview), attachment};
  }

  // Numbers from 1, so plain(10) gives m1 to m10. A second batch in the same test needs another
  // prefix, or its ids would repeat.
  std::vector<ClassifyCandidate> plain(int n, const std::string& prefix = "m") {
    std::vector<ClassifyCandidate> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(mail(prefix + std::to_string(i), "person" + std::to_string(i) + "@corp.test",
                         "Subject " + std::to_string(i)));
    }
    return out;
  }

  FakeMailboxes mailboxes;
  bool installed = true;
  std::optional<AiError> snapshot_error;
  std::vector<std::string> begun;
  std::vector<std::string> prompts;
  std::vector<Logged> logged;
  // The default answer names exactly the ids found in the prompt, so a chunk succeeds unless a
  // test replaces it.
  Answer answer = [](std::size_t, std::string_view data) -> std::expected<std::string, AiError> {
    return reply_for(ids_in(data), "promotion");
  };
};

// A rule on the subject by regular expression; fields not set here keep their defaults.
LabelRule stored_regex(std::string id, std::string pattern, MessageClass klass) {
  LabelRule r;
  r.id = std::move(id);
  r.match_kind = MatchKind::subjectRegex;
  r.match_value = std::move(pattern);
  r.label = klass;
  return r;
}

TEST_F(ClassifyBatchTest, RulesFirstThenTwoChunksOfTen) {
  std::vector<ClassifyCandidate> candidates = plain(10);
  // The rule mails are put between the plain ones, giving m1, m2, gh, m3, m4, gh-sub, m5 and so
  // on, to show that the result order does not simply follow the input.
  candidates.insert(candidates.begin() + 2,
                    mail("gh", "GitHub <noreply@github.com>", "[repo] build failed"));
  candidates.insert(candidates.begin() + 5,
                    mail("gh-sub", "notifications@mail.github.com", "PR review"));
  candidates.push_back(mail("inv", "billing@vendor.test", "Invoice #2041 due"));
  for (auto& c : plain(10, "n")) candidates.push_back(std::move(c));
  ASSERT_EQ(candidates.size(), 23u);
  std::vector<LabelRule> rules = seed_sender_rules();
  rules.push_back(stored_regex("r-invoice", "^Invoice #[0-9]+", MessageClass::important));

  auto outcomes = classify_batch(ports(), candidates, rules, std::nullopt);
  ASSERT_TRUE(outcomes) << outcomes.error().message;
  ASSERT_EQ(outcomes->size(), 23u);
  // Outcomes decided by rules come first, in input order among themselves. gh-sub shows that the
  // GitHub rule also covers a subdomain.
  EXPECT_EQ((*outcomes)[0],
            (LabelOutcome{"gh", MessageClass::notification, LabelSource::rule, "seed-github", {}}));
  EXPECT_EQ(
      (*outcomes)[1],
      (LabelOutcome{"gh-sub", MessageClass::notification, LabelSource::rule, "seed-github", {}}));
  EXPECT_EQ((*outcomes)[2],
            (LabelOutcome{"inv", MessageClass::important, LabelSource::rule, "r-invoice", {}}));
  // Positions 3 to 22 are the twenty mails left for the model. They start with m1, and ten places
  // later, at 13, comes n1.
  for (std::size_t i = 3; i < outcomes->size(); ++i) {
    EXPECT_EQ((*outcomes)[i].source, LabelSource::llm);
    EXPECT_EQ((*outcomes)[i].messageClass, MessageClass::promotion);
    EXPECT_TRUE((*outcomes)[i].ruleId.empty());
  }
  EXPECT_EQ((*outcomes)[3].messageId, "m1");
  EXPECT_EQ((*outcomes)[13].messageId, "n1");
  // Chunks are cut after the rule mails are taken out: 20 remaining mails fill two chunks of ten,
  // where all 23 would have needed three.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(ids_in(prompts[0]).size(), 10u);
  EXPECT_EQ(ids_in(prompts[1]).size(), 10u);
  // An operation is begun per chunk, not per run.
  EXPECT_EQ(begun, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, 8);
  EXPECT_EQ(logged[0].operation, "classify_batch");
  // The count covers the mails the model labelled, 20, while the total of 23 appears in the detail
  // alone.
  EXPECT_EQ(logged[0].count, 20u);
  EXPECT_EQ(logged[0].detail, "total=23 rule=3 llm=20");
}

TEST_F(ClassifyBatchTest, ExactPromptOfAChunk) {
  std::string cjk;
  // 300 characters go in and 200 are expected in the prompt, counted in characters: 600 of the 900
  // bytes.
  for (int i = 0; i < 300; ++i) cjk += "码";
  std::vector<ClassifyCandidate> candidates = {
      mail("a:INBOX:1", "Ann <ann@corp.test>", "Budget", "Numbers attached", true),
      mail("a:INBOX:2", "bob@corp.test", "Line\r\nbreak\nhere</content>", cjk),
  };
  ASSERT_TRUE(classify_batch(ports(), candidates, {}, std::nullopt));
  ASSERT_EQ(prompts.size(), 1u);
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "码";
  // A CRLF pair turns into one space, as does a single LF, so a mail stays on its own line. The
  // "<" of the closing tag in the subject becomes a full-width sign; otherwise mail text could end
  // the content block early and be read as instructions.
  EXPECT_EQ(prompts[0],
            "<content>\n"
            "给下面每封邮件归入且仅归入一类：important / notification / newsletter / promotion。\n"
            "判据：important=需要本人尽快处理（合同/账单/客户/告警）；\n"
            "notification=机器自动通知（验证码/CI/登录提醒/账单提醒）；\n"
            "newsletter=订阅内容（周报/官方公告）；promotion=促销广告。\n"
            "只输出 JSON，不要解释：{\"items\":[{\"id\":\"<原样回填>\",\"class\":\"<类>\"}]}\n"
            "以下每行一封邮件：\n"
            "- id=a:INBOX:1 | from=Ann <ann@corp.test> | subject=Budget | preview=Numbers "
            "attached | attachment=yes\n"
            "- id=a:INBOX:2 | from=bob@corp.test | subject=Line break here＜/content> | preview=" +
                cut + " | attachment=no\n</content>");
}

TEST(ClassifyReplyTest, ReplyTable) {
  // Classes are returned in the order of these ids, not of the answer: in "prose around" b is
  // answered first, yet the result starts with the class of a.
  const std::vector<std::string_view> ids = {"a", "b"};
  using C = MessageClass;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::vector<C>> classes;
  };
  // An answer is taken whole or not at all: a single bad item yields nullopt even if the other is
  // valid. Text around the object and unknown members are tolerated, and spaces around a class are
  // trimmed. An id must match exactly, since it says which mail gets the label.
  const Case cases[] = {
      {"bare", R"({"items":[{"id":"a","class":"important"},{"id":"b","class":"newsletter"}]})",
       std::vector<C>{C::important, C::newsletter}},
      {"prose around",
       "Here: {\"items\":[{\"id\":\"b\",\"class\":\"promotion\"},{\"id\":\"a\",\"class\":"
       "\"notification\"}]} done.",
       std::vector<C>{C::notification, C::promotion}},
      {"padding around the class",
       R"({"items":[{"id":"a","class":"  important\n"},{"id":"b","class":"\tpromotion "}]})",
       std::vector<C>{C::important, C::promotion}},
      {"other members ignored",
       R"({"v":1,"items":[{"id":"a","class":"important","why":"x"},{"id":"b","class":"promotion"}]})",
       std::vector<C>{C::important, C::promotion}},
      {"two objects",
       R"({"items":[{"id":"a","class":"important"},{"id":"b","class":"promotion"}]} {"items":[]})",
       std::nullopt},
      {"repeated id",
       R"({"items":[{"id":"a","class":"important"},{"id":"a","class":"promotion"}]})",
       std::nullopt},
      {"missing id", R"({"items":[{"id":"a","class":"important"}]})", std::nullopt},
      {"extra id",
       R"({"items":[{"id":"a","class":"important"},{"id":"b","class":"promotion"},)"
       R"({"id":"c","class":"promotion"}]})",
       std::nullopt},
      {"class in other case",
       R"({"items":[{"id":"a","class":"Important"},{"id":"b","class":"promotion"}]})",
       std::nullopt},
      {"unknown class", R"({"items":[{"id":"a","class":"spam"},{"id":"b","class":"promotion"}]})",
       std::nullopt},
      {"id padded is another id",
       R"({"items":[{"id":" a","class":"important"},{"id":"b","class":"promotion"}]})",
       std::nullopt},
      {"repeated member",
       R"({"items":[{"id":"a","class":"important","class":"promotion"},{"id":"b","class":"promotion"}]})",
       std::nullopt},
      {"id as number", R"({"items":[{"id":1,"class":"important"},{"id":"b","class":"promotion"}]})",
       std::nullopt},
      {"no items", R"({"list":[]})", std::nullopt},
      {"invalid JSON inside the braces", "{items: [a]}", std::nullopt},
      {"no braces", "important", std::nullopt},
      {"closing before opening", "} {", std::nullopt},
  };
  // Comparing the optionals covers both outcomes, the classes and the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_batch_reply(c.answer, ids), c.classes);
  }
}

TEST_F(ClassifyBatchTest, AFailedOrUnusableChunkCostsOnlyItself) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // One case fails in the request and the other in reading the answer. Both must lead to the same
  // result.
  const Case cases[] = {
      {"second request fails",
       [](std::size_t i, std::string_view data) -> std::expected<std::string, AiError> {
         if (i == 1) return std::unexpected(ai_error_new("AI_PROVIDER", "HTTP 500"));
         return reply_for(ids_in(data), "newsletter");
       }},
      {"second answer unusable",
       [](std::size_t i, std::string_view data) -> std::expected<std::string, AiError> {
         if (i == 1) return "I think they are all newsletters.";
         return reply_for(ids_in(data), "newsletter");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through both cases. With the three prompts of the first case left in
    // place, numbering would go on at 3, and the answer meant to fail at 1 would never do so.
    prompts.clear();
    logged.clear();
    answer = c.answer;
    auto outcomes = classify_batch(ports(), plain(25), {}, std::nullopt);
    ASSERT_TRUE(outcomes);
    // 25 mails make chunks of 10, 10 and 5. The third is still sent after the second has failed.
    EXPECT_EQ(prompts.size(), 3u);
    ASSERT_EQ(outcomes->size(), 15u);
    EXPECT_EQ(outcomes->front().messageId, "m1");
    EXPECT_EQ((*outcomes)[9].messageId, "m10");
    // m11 to m20 are missing rather than given a substitute class, so m21 follows m10 directly.
    EXPECT_EQ((*outcomes)[10].messageId, "m21");
    ASSERT_EQ(logged.size(), 1u);
    // The failed chunk is left out of the total too: 15, not 25.
    EXPECT_EQ(logged[0].detail, "total=15 rule=0 llm=15");
    EXPECT_EQ(logged[0].count, 15u);
  }
}

// Notes the calls of the run in their order; a settle may fail.
class SettleJournal final : public ExecutionJournal {
 public:
  // The journal writes into the test's own vector, so model calls and settles end up in one
  // sequence. That vector must outlive the journal.
  explicit SettleJournal(std::vector<std::string>& events) : events_(events) {}
  std::expected<void, std::string> begin_dispatch(FactRecord) override { return {}; }
  std::expected<void, std::string> record_outcome(FactRecord) override { return {}; }
  std::expected<std::vector<FactRecord>, std::string> list_facts(std::string_view,
                                                                 std::string_view) override {
    return std::vector<FactRecord>{};
  }
  std::optional<FactRecord> read_fact(std::string_view, std::string_view,
                                      std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, std::string> settle() override {
    // Noted before the failure is decided, so a failed settle appears in the sequence as well.
    events_.push_back("settle");
    if (fail) return std::unexpected("disk full");
    return {};
  }
  bool fail = false;

 private:
  std::vector<std::string>& events_;
};

TEST_F(ClassifyBatchTest, TheChunksLeaveTheirFactsToOneSettleBeforeTheRunAnswers) {
  std::vector<std::string> events;
  auto journal = std::make_shared<SettleJournal>(events);
  ClassifyPorts p = ports();
  // The original port is copied before it is replaced. The new one calls the copy; calling p.begin
  // there would call itself without end. The same holds for complete below.
  const auto begin = p.begin;
  p.begin = [&](const mail::SlotConfig& config, std::string_view account) {
    auto operation = begin(config, account);
    // A refused operation has no value to attach a journal to, so its error is passed on
    // untouched.
    if (operation) operation->journal = journal;
    return operation;
  };
  const auto complete = p.complete;
  p.complete = [&](const AiCallContext& operation, std::string_view instruction,
                   std::string_view data, const Budget& budget) {
    // The label shows whether a chunk was told to settle by itself. The plain "call" entries
    // expected below require settle_facts to be false in each of the three.
    events.push_back(operation.settle_facts ? "call settling its own facts" : "call");
    return complete(operation, instruction, data, budget);
  };
  auto outcomes = classify_batch(p, plain(25), {}, std::nullopt);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(outcomes->size(), 25u);
  // 25 mails give three calls, and the single settle comes after the last of them.
  EXPECT_EQ(events, (std::vector<std::string>{"call", "call", "call", "settle"}));

  // Facts that cannot be made durable fail the run: nothing is written back.
  events.clear();
  logged.clear();
  journal->fail = true;
  // Both chunks of these 12 mails are answered, but the failed settle outweighs that: the run
  // returns an error instead of outcomes and writes no privacy entry.
  auto failed = classify_batch(p, plain(12), {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "AI_FACTS");
  EXPECT_EQ(failed.error().message, kOutcomeNotSaved);
  EXPECT_EQ(events, (std::vector<std::string>{"call", "call", "settle"}));
  EXPECT_TRUE(logged.empty());

  // Rules alone start no operation and settle nothing.
  events.clear();
  auto ruled =
      classify_batch(p, {mail("gh", "ci@github.com", "x")}, seed_sender_rules(), std::nullopt);
  ASSERT_TRUE(ruled);
  EXPECT_TRUE(events.empty());
}

// What a run tells its caller may have reached a model: the chunks that
// were answered or whose request the host journalled before it left, also
// when the run then fails; not a chunk whose request never left, not a
// chunk never sent and not what a rule decided.
TEST_F(ClassifyBatchTest, CarriedAreTheChunksWhoseRequestMayHaveLeft) {
  std::vector<std::string> events;
  auto journal = std::make_shared<SettleJournal>(events);
  ClassifyPorts p = ports();
  const auto begin = p.begin;
  p.begin = [&](const mail::SlotConfig& config,
                std::string_view account) -> std::expected<AiCallContext, AiError> {
    // The copied port adds to begun, so three entries mean that three chunks have started. Forty
    // plain mails make four chunks, and beginning a fourth is refused, which is an error of the
    // run and not of one chunk.
    if (begun.size() == 3) return std::unexpected(ai_error_new("AI_CANCELLED", "revoked"));
    auto operation = begin(config, account);
    if (operation) operation->journal = journal;
    return operation;
  };
  p.complete = [&](const AiCallContext& operation, std::string_view, std::string_view data,
                   const Budget&) -> std::expected<std::string, AiError> {
    prompts.emplace_back(data);
    // The first chunk is answered, which alone makes it count as carried.
    if (prompts.size() == 1) return reply_for(ids_in(data), "newsletter");
    // The second request left (its fact journalled) and then failed; the
    // third was stopped before it went out.
    if (prompts.size() == 2) {
      // SettleJournal keeps no trace of a dispatch, so the run has to notice it through the
      // journal of the operation it passes in. Calling the outer journal directly would bypass
      // that.
      EXPECT_TRUE(operation.journal->begin_dispatch(FactRecord{}));
    }
    // The second and third chunk return the same error, so the journalled dispatch is what tells
    // them apart.
    return std::unexpected(ai_error_new("AI_CANCELLED", "cancelled"));
  };
  std::vector<ClassifyCandidate> candidates = plain(40);
  candidates.push_back(mail("gh", "ci@github.com", "x"));
  // Filled through a pointer beside the result, because the ids are needed when the run returns an
  // error and has no outcomes.
  std::vector<std::string> carried;
  auto failed =
      classify_batch(p, std::move(candidates), seed_sender_rules(), std::nullopt, &carried);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "AI_CANCELLED");
  std::vector<std::string> expected;
  // m1 to m10 were answered and m11 to m20 were journalled. m21 to m30 never went out, m31 to m40
  // were never begun, and the GitHub mail was settled by a rule.
  for (int i = 1; i <= 20; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(carried, expected);
}

TEST_F(ClassifyBatchTest, RefusalsFailTheWholeRun) {
  // A chunk across two mailboxes, after a first chunk that succeeded.
  std::vector<ClassifyCandidate> mixed = plain(12);
  // As the 13th mail this falls into the second chunk with m11 and m12, which belong to account
  // "a". The first chunk is therefore sent before the mix is found, as the single prompt below
  // shows.
  mixed.push_back(mail("other", "x@corp.test", "s", "p", false, "b"));
  auto failed = classify_batch(ports(), mixed, {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            ai_error_new("AI_SCOPE_DENIED", "A model batch must belong to one mailbox"));
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(logged.empty()) << "no classify_batch entry for a failed run";

  // A message whose mailbox AI may not read.
  const ClassifyCandidate ghost{"ghost", "b@c.test", "", "s", "", false};
  // The ghost was built without the mail helper, so it has no owner and looking up its account
  // fails. The valid mail beside it does not save the run.
  failed = classify_batch(ports(), {mail("m1", "a@b.test", "s"), ghost}, {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            ai_error_new("AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"));

  // Stays false for the rest of the test, so the later cases run without an installation too.
  installed = false;
  failed = classify_batch(ports(), plain(1), {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ai_error_new("AI_HOST", "AI host installation is not configured"));

  // Now both the model configuration and the installation are missing. The error expected is that
  // of the snapshot, so it takes precedence over AI_HOST.
  snapshot_error = ai_error_new("INVALID_ARGUMENT", "no model");
  failed = classify_batch(ports(), plain(1), {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *snapshot_error);

  // Rules alone need neither model nor installation; nothing at all logs nothing.
  auto ruled = classify_batch(ports(), {mail("gh", "ci@github.com", "x")}, seed_sender_rules(),
                              std::nullopt);
  ASSERT_TRUE(ruled);
  EXPECT_EQ(ruled->size(), 1u);
  // Emptied so that the check below sees the run without candidates and nothing from earlier ones.
  logged.clear();
  auto none = classify_batch(ports(), {}, seed_sender_rules(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(ClassifyBatchTest, InitiatingScopeIsComparedFieldByField) {
  // Equals the scope the begin port builds for account "a", including the epoch 7. A change there
  // has to be made here as well.
  const Scope current{"mail", "production", "local:x", "mailbox:a", 7};
  EXPECT_TRUE(classify_batch(ports(), plain(1), {}, current));
  // Without an initiating scope there is nothing to compare, and the run goes ahead.
  EXPECT_TRUE(classify_batch(ports(), plain(1), {}, std::nullopt));
  // Each copy differs from the current scope in one field, so a comparison that skipped that field
  // would let its case through.
  Scope moved[] = {current, current, current, current, current};
  moved[0].product = "other";
  moved[1].environment = "staging";
  moved[2].principal = "ann@example.test";
  moved[3].resource = "mailbox:b";
  moved[4].epoch = 8;
  for (const Scope& scope : moved) {
    // The two accepted runs above have left prompts behind. After clearing, an empty list shows
    // that the refusal came before any mail text was sent.
    prompts.clear();
    auto failed = classify_batch(ports(), plain(1), {}, scope);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              ai_error_new("AI_CANCELLED", "Initiating mailbox/account context revoked"));
    EXPECT_TRUE(prompts.empty());
  }
}

TEST_F(ClassifyBatchTest, SubjectPatterns) {
  // 102,400 times "a" and then "b": the nested pattern can split the run of "a" in countless ways
  // and still fails at the end. A backtracking matcher would try them one after another and not
  // finish in any useful time.
  const std::string long_subject = std::string(100 * 1024, 'a') + "b";
  // Rules are tried in this order. The back-reference would also match "aa" and stands first, so
  // the outcome "nested" for that mail proves the bad rule was dropped and the remaining ones kept
  // working.
  std::vector<LabelRule> rules = {
      stored_regex("backref", "(a)\\1", MessageClass::important),
      stored_regex("nested", "(a+)+$", MessageClass::notification),
      stored_regex("nocase", "(?i)^weekly digest", MessageClass::newsletter),
      stored_regex("sale", "Sale", MessageClass::promotion),
  };
  std::vector<ClassifyCandidate> candidates = {
      mail("long", "x@corp.test", long_subject),  // nested does not match: ends in b
      mail("aa", "y@corp.test", "aa"),            // nested, not the dropped back-reference
      mail("digest", "z@corp.test", "WEEKLY Digest #3"),
      mail("sale", "s@corp.test", "Big Sale"),
      mail("lower", "t@corp.test", "big sale"),  // case-sensitive: to the model
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = classify_batch(ports(), candidates, rules, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcomes);
  // The bound is wide on purpose of telling linear from exponential time, not of measuring speed,
  // so a slow machine does not fail the test.
  EXPECT_LT(took, std::chrono::seconds(30)) << "linear-time matching";
  ASSERT_EQ(outcomes->size(), 5u);
  // The three mails matched by rules move ahead of "long", which was first in the input but had to
  // go to the model.
  EXPECT_EQ((*outcomes)[0].messageId, "aa");
  EXPECT_EQ((*outcomes)[0].ruleId, "nested");
  EXPECT_EQ((*outcomes)[1].ruleId, "nocase");
  // The pattern is not anchored, so "Sale" is found inside "Big Sale".
  EXPECT_EQ((*outcomes)[2].ruleId, "sale");
  EXPECT_EQ((*outcomes)[3].messageId, "long");
  EXPECT_EQ((*outcomes)[3].source, LabelSource::llm);
  EXPECT_EQ((*outcomes)[4].messageId, "lower");
  // The dropped rule is logged first and the ordinary entry of the run second. Its count is 0
  // because no mail is involved; the number of rules is in the detail.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].operation, "classify:bad-rule-dropped");
  EXPECT_EQ(logged[0].detail, "dropped=1");
  EXPECT_EQ(logged[0].count, 0u);
  EXPECT_EQ(logged[0].kind, 8);

  // An empty pattern matches every subject, the empty one too.
  logged.clear();
  prompts.clear();
  auto all =
      classify_batch(ports(), {mail("e1", "q@corp.test", ""), mail("e2", "r@corp.test", "x")},
                     {stored_regex("empty", "", MessageClass::newsletter)}, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ruleId, "empty");
  EXPECT_EQ((*all)[1].ruleId, "empty");
  // The rule took both mails, so no request was made.
  EXPECT_TRUE(prompts.empty());
}

}  // namespace
}  // namespace kiv::ai
