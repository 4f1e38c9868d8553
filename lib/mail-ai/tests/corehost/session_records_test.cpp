// Session/open and product call params, results, refusals and the errors
// they become, and the journal facts of a call.
#include <gtest/gtest.h>

#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

using json::Value;

// Stands in for a login in the params table, where having a source or not decides the number of
// refreshes; the tokens themselves do not show up in the params.
class StubSource final : public ManagedCredentialSource {
 public:
  std::expected<std::string, std::string> get_managed_access_token() override { return "t"; }
  std::expected<std::string, std::string> refresh_managed_credentials(const std::string&) override {
    return "t2";
  }
};

// Builds the context that the tests below share. It has no journal, so the fact tests set one
// themselves. The origin, provider and scope values turn up literally in the expected text of the
// params table.
AiCallContext context_for(std::string authorization, bool with_source) {
  AiCallContext context;
  context.host_config.authorization = std::move(authorization);
  context.host_config.origin = "https://ai.example.test";
  if (with_source) context.host_config.credential_source = std::make_shared<StubSource>();
  context.protocol = "openai_responses";
  context.model = "gpt-x";
  context.response_mode = "sse";
  context.scope = {"mail", "prod", "alice", "mailbox:1", 2};
  return context;
}

TEST(CoreSessionOpen, ParamsTable) {
  struct Case {
    const char* authorization;
    bool source;
    int tools;
    std::uint64_t refreshes;
  };
  // One refresh is allowed only for managed authorization with a source. Managed without a source
  // has nothing to refresh from, and an own key gets 0 even when a source is set.
  const Case cases[] = {{"managed", true, 0, 1},
                        {"managed", false, 0, 0},
                        {"byok", true, 1, 0},
                        {"byok", false, 2, 0}};
  for (const auto& c : cases) {
    std::vector<ToolDeclaration> tools;
    // The names count up from tool0, so the row with two tools also shows that their order is
    // kept.
    for (int i = 0; i < c.tools; ++i) {
      tools.push_back({"tool" + std::to_string(i), "d", Value{{"type", "object"}}});
    }
    const Value params = session_open_params(context_for(c.authorization, c.source), tools, 8);
    // The expected text is put together by hand in sorted key order. "tools" sorts after "scope",
    // which is why it can be added at the end.
    std::string expected =
        R"({"authorization":")" + std::string(c.authorization) +
        R"(","limits":{"host_timeout_ms":300000,"max_auth_refreshes":)" +
        std::to_string(c.refreshes) +
        R"(,"max_tool_rounds":8},"origin":"https://ai.example.test","provider":{"model":"gpt-x","protocol":"openai_responses","response_mode":"sse"},"scope":{"environment":"prod","epoch":2,"principal":"alice","product":"mail","resource":"mailbox:1"})";
    // Without tools the member is left out altogether and not written as an empty array.
    if (c.tools > 0) {
      expected += R"(,"tools":[)";
      for (int i = 0; i < c.tools; ++i) {
        if (i) expected += ",";
        expected += R"({"description":"d","name":"tool)" + std::to_string(i) +
                    R"(","parameters_schema":{"type":"object"}})";
      }
      expected += "]";
    }
    expected += "}";
    EXPECT_EQ(json::write_sorted_compact(params), expected);
  }
}

TEST(CoreSessionOpen, ProductCallParamsAndContent) {
  // The session id and the scope in the call params come from the session, so a call cannot name a
  // scope other than the one it was opened with.
  CoreSession session{"s-1", {"mail", "prod", "alice", "mailbox:1", 2}, nullptr};
  EXPECT_EQ(
      json::write_sorted_compact(
          build_product_call_params(session, "task", "hi", kCompletionBudget)),
      R"({"budget":{"context_tokens":8192,"l2_tokens":4096,"max_output_tokens":2048,"reserved_output_tokens":2048},"content":"hi","scope":{"environment":"prod","epoch":2,"principal":"alice","product":"mail","resource":"mailbox:1"},"session_id":"s-1","source":"task"})");
  // Instruction and data are set between tags as they are: the angle brackets of "Do <it>" are not
  // escaped and the line break is kept.
  EXPECT_EQ(completion_content("Do <it>", "a\nb"),
            "<instruction>\nDo <it>\n</instruction>\n<data>\na\nb\n</data>");
}

TEST(CoreSessionOpen, ResultTable) {
  // Parsing a result does not fail. Members that are missing or of the wrong type fall back to an
  // empty text and 0 rounds, as do replies that are no object. An audit of null still counts as
  // present; only a missing member gives none.
  const std::tuple<const char*, std::string, std::uint64_t, bool> cases[] = {
      {R"({"text":"hello","tool_rounds":2,"audit":[]})", "hello", 2, true},
      {R"({"text":5,"tool_rounds":-1})", "", 0, false},
      {R"({"text":"x","audit":null})", "x", 0, true},
      {R"([1,2])", "", 0, false},
      {R"(null)", "", 0, false},
  };
  for (const auto& [json_text, text, rounds, has_audit] : cases) {
    const auto result = parse_core_call_result(*json::parse_strict(json_text));
    EXPECT_EQ(result.text, text) << json_text;
    EXPECT_EQ(result.tool_rounds, rounds) << json_text;
    EXPECT_EQ(result.audit.has_value(), has_audit) << json_text;
  }
}

TEST(CoreSessionOpen, RejectionTable) {
  struct Case {
    std::string error_text;
    AiError error;
    bool has_audit;
  };
  // Text that is no JSON object, such as "read: core closed" or "null", becomes the reason itself,
  // with the state rejected. A reason that is not a string (7) is replaced by the whole text too,
  // but the state next to it is kept. pending_unknown has its own code and shows the request_ref,
  // or "unknown" without one. cancelled has a fixed message that drops the reason.
  const Case cases[] = {
      {"read: core closed", {"AI_LLM", "read: core closed (rejected)"}, false},
      {R"({"code":-32000,"data":{"reason":"provider refused","state":"rejected"},"message":"x"})",
       {"AI_LLM", "provider refused (rejected)"},
       false},
      {R"({"data":{"reason":"r","state":"pending_unknown","request_ref":"pmr-7"}})",
       {"KIV_MANAGED_PENDING", "请求未确认；请查询本地回执和服务端状态，勿重复提交（pmr-7）"},
       false},
      {R"({"data":{"state":"pending_unknown"}})",
       {"KIV_MANAGED_PENDING", "请求未确认；请查询本地回执和服务端状态，勿重复提交（unknown）"},
       false},
      {std::string(R"({"data":{"state":"cancelled","reason":"execution revoked"}})"),
       {"AI_CANCELLED", "Execution cancelled"},
       false},
      {R"({"data":{"reason":7,"state":"failed","audit":null}})",
       {"AI_LLM", R"({"data":{"reason":7,"state":"failed","audit":null}} (failed))"},
       true},
      {"null", {"AI_LLM", "null (rejected)"}, false},
  };
  for (const auto& c : cases) {
    // The text is first parsed into state, reason, reference and audit, and only then turned into
    // the user's error, so both steps are checked together.
    const CoreRejection rejection = parse_core_rejection(c.error_text);
    EXPECT_EQ(core_rejection_error(rejection), c.error) << c.error_text;
    EXPECT_EQ(rejection.audit.has_value(), c.has_audit) << c.error_text;
  }
}

// The refusals told in the user's terms, and the ones that keep the core's.
TEST(CoreSessionOpen, PlainFailureTable) {
  // Notes, by reference, the exchanges that failed before anything was sent. "k-sent" is left out
  // on purpose: the row using it must not be told as a plain connection failure.
  UnsentExchanges unsent;
  unsent.note("k-refused", UnsentCause::unreachable);
  unsent.note("k-tls", UnsentCause::tls);
  unsent.note("k-slow", UnsentCause::timeout);
  // Fills only the members that the decision looks at here; the audit stays empty.
  auto rejection = [](std::string state, std::string reason, std::optional<std::string> ref) {
    CoreRejection r;
    r.state = std::move(state);
    r.reason = std::move(reason);
    r.request_ref = std::move(ref);
    return r;
  };
  const std::string refresh(kAuthRefreshLimitReason), tool(kToolNotGrantedReason);
  struct Case {
    const char* what;
    CoreRejection rejection;
    const char* authorization;
    std::optional<AiError> error;
  };
  // A pending call gets a plain message only if its reference was noted as unsent, whatever the
  // authorization is. The refresh limit means a refused key for "byok", but stays the core's error
  // for "managed". The tool reason counts only in the state rejected: the same reason in a
  // cancelled call gives nothing. An empty optional leaves the core's own error in place.
  const Case cases[] = {
      {"refused connection",
       rejection("pending_unknown", "managed completion unconfirmed", "k-refused"), "byok",
       AiError{"HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。"}},
      {"untrusted certificate", rejection("pending_unknown", "", "k-tls"), "managed",
       AiError{"TLS_HANDSHAKE_FAILED", "安全连接失败：无法与服务器建立加密连接。"}},
      {"connect time limit", rejection("pending_unknown", "", "k-slow"), "byok",
       AiError{"TIMEOUT", "连接超时：请稍后重试。"}},
      {"sent, then unconfirmed", rejection("pending_unknown", "", "k-sent"), "byok", std::nullopt},
      {"no reference", rejection("pending_unknown", "", std::nullopt), "byok", std::nullopt},
      {"own key refused", rejection("rejected", refresh, std::nullopt), "byok",
       AiError{"AI_KEY_REJECTED", "服务商拒绝了 API Key：请在 AI 设置中检查密钥。"}},
      {"managed refresh spent", rejection("rejected", refresh, std::nullopt), "managed",
       std::nullopt},
      {"tool protocol", rejection("rejected", tool, std::nullopt), "managed",
       AiError{"AI_TOOL_PROTOCOL",
               "模型的回答不符合工具调用约定（未提供的工具或不合规的参数），未执行任何操作。"}},
      {"cancelled", rejection("cancelled", tool, std::nullopt), "byok", std::nullopt},
      {"another refusal", rejection("rejected", "tool session round limit reached", std::nullopt),
       "byok", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_call_failure(c.rejection, unsent, c.authorization), c.error) << c.what;
  }
}

// A record as it stands before the audit is applied. Principal and resource equal those that the
// tests below put into the scope. The 99 prompt tokens are a marker: where they are still there
// afterwards, no audit entry has touched the record.
FactRecord stored(std::string ref, std::string kind) {
  FactRecord r;
  r.request_ref = std::move(ref);
  r.kind = std::move(kind);
  r.principal = "alice";
  r.resource = "mailbox:1";
  r.prompt_tokens = 99;
  return r;
}

TEST(CoreFacts, AuditTable) {
  struct Case {
    const char* what;
    CoreCallOutcome outcome;
    std::optional<AiError> error;
    std::vector<std::string> states;  // of the stored records afterwards
    // Index 0 is m-1 and index 1 is t-1, in the order they are added. An empty value means an
    // audit entry was applied that held no usable count.
    std::vector<std::optional<std::uint64_t>> prompt_tokens;
  };
  // A call that succeeded, with the given audit; its text "done" must come back unchanged when the
  // facts could be stored.
  auto completed = [](const char* audit) {
    return CoreCallOutcome(CoreCallResult{"done", json::parse_strict(audit).value(), 0});
  };
  // A cancelled call that carries an audit. Its facts have to be stored before the error goes back
  // to the caller.
  auto rejected = [](const char* audit) {
    CoreRejection r;
    r.state = "cancelled";
    r.reason = "execution revoked";
    r.audit = json::parse_strict(audit).value();
    return CoreCallOutcome(r);
  };
  // An audit that is missing, empty or no array changes nothing. A model entry reported as
  // cancelled is stored as pending_unknown. An applied entry replaces the old usage, so a count
  // that is missing, negative or text clears the 99. Entries are applied in order and not undone:
  // when the second lacks a reference, m-1 is already failed and t-1, which comes third, is not
  // reached. An entry of the wrong kind or with an unknown reference changes no record.
  const Case cases[] = {
      {"no audit",
       CoreCallOutcome(CoreCallResult{"done", std::nullopt, 0}),
       std::nullopt,
       {"dispatched", "dispatched"},
       {99, 99}},
      {"object audit",
       completed(R"({"reference":"m-1"})"),
       std::nullopt,
       {"dispatched", "dispatched"},
       {99, 99}},
      {"empty audit", completed("[]"), std::nullopt, {"dispatched", "dispatched"}, {99, 99}},
      {"completed model",
       completed(
           R"([{"reference":"m-1","kind":"model","state":"completed","usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}}])"),
       std::nullopt,
       {"completed", "dispatched"},
       {5, 99}},
      {"rejected call stores both",
       rejected(
           R"([{"reference":"m-1","kind":"model","state":"cancelled"},{"reference":"t-1","kind":"tool","state":"succeeded","usage":{"prompt_tokens":-5}}])"),
       AiError{"AI_CANCELLED", "Execution cancelled"},
       {"pending_unknown", "succeeded"},
       {std::nullopt, std::nullopt}},
      {"kind mismatch",
       completed(R"([{"reference":"m-1","kind":"tool","state":"completed"}])"),
       AiError{"AI_FACTS", "Audit kind mismatch"},
       {"dispatched", "dispatched"},
       {99, 99}},
      {"unknown reference",
       completed(R"([{"reference":"m-9","kind":"model","state":"completed"}])"),
       AiError{"AI_FACTS", "Missing durable dispatch reference"},
       {"dispatched", "dispatched"},
       {99, 99}},
      {"second without reference",
       completed(
           R"([{"reference":"m-1","kind":"model","state":"failed"},{"kind":"tool"},{"reference":"t-1","kind":"tool","state":"failed"}])"),
       AiError{"INTERNAL", "missing core audit reference"},
       {"failed", "dispatched"},
       {std::nullopt, 99}},
      {"usage as text",
       completed(
           R"([{"reference":"t-1","kind":"tool","state":"rejected","usage":{"prompt_tokens":"5"}}])"),
       std::nullopt,
       {"dispatched", "rejected"},
       {99, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Every row starts with a new journal and two untouched records, so the expected states do not
    // depend on earlier rows.
    auto journal = std::make_shared<testing::MemoryJournal>();
    journal->add(stored("m-1", "model"));
    journal->add(stored("t-1", "tool"));
    AiCallContext context = context_for("byok", false);
    context.scope.principal = "alice";
    context.scope.resource = "mailbox:1";
    context.journal = journal;
    auto result = record_core_call_facts(context, c.outcome);
    // An error here can be the rejection of the call itself or a fault in its audit; the row names
    // which one.
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message;
      EXPECT_EQ(result->text, "done");
    }
    // Read after both branches, because records may have changed even when the call ended in an
    // error.
    auto records = journal->records();
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(fact_state_name(records[i].state), c.states[i]) << c.what << " " << i;
      EXPECT_EQ(records[i].prompt_tokens, c.prompt_tokens[i]) << c.what << " " << i;
    }
  }
}

TEST(CoreFacts, JournalFailures) {
  auto journal = std::make_shared<testing::MemoryJournal>();
  journal->add(stored("m-1", "model"));
  AiCallContext context = context_for("byok", false);
  context.scope.principal = "alice";
  context.scope.resource = "mailbox:1";
  context.journal = journal;
  // One outcome serves both calls: the first fails while reading the records, before it changes
  // anything.
  const auto outcome = CoreCallOutcome(CoreCallResult{
      "done",
      json::parse_strict(R"([{"reference":"m-1","kind":"model","state":"completed"}])").value(),
      0});
  journal->refuse_list = true;
  EXPECT_EQ(record_core_call_facts(context, outcome).error(),
            (AiError{"AI_FACTS", "Cannot read request facts"}));
  // Reading comes before saving, so the first refusal has to be lifted or it would hide the
  // second.
  journal->refuse_list = false;
  journal->refuse_outcome = true;
  EXPECT_EQ(record_core_call_facts(context, outcome).error(),
            (AiError{"AI_FACTS", "Cannot save model or effect outcome"}));
}

// Two records share reference and kind and differ only in the operation, which is empty in the one
// added first.
TEST(CoreFacts, FirstOfTwoRecordsWithOneReferenceIsUpdated) {
  auto journal = std::make_shared<testing::MemoryJournal>();
  journal->add(stored("m-1", "model"));
  auto second = stored("m-1", "model");
  second.resource = "mailbox:1";
  second.operation = "second";
  journal->add(second);
  AiCallContext context = context_for("byok", false);
  context.scope.principal = "alice";
  context.scope.resource = "mailbox:1";
  context.journal = journal;
  auto result = record_core_call_facts(
      context,
      CoreCallOutcome(CoreCallResult{
          "",
          json::parse_strict(R"([{"reference":"m-1","kind":"model","state":"completed"}])").value(),
          0}));
  ASSERT_TRUE(result);
  auto outcomes = journal->outcomes();
  // Exactly one outcome may be written although two records fit the reference.
  ASSERT_EQ(outcomes.size(), 1u);
  // The empty operation identifies the record that was added first.
  EXPECT_EQ(outcomes[0].operation, "");
}

}  // namespace
}  // namespace kiv::ai
