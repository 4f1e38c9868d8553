// Provider keys and the connection test through kiv-invoke: the real core
// and core host against provider fakes of the three formats (http on
// 127.0.0.1 and https with a test CA), the managed service on the account
// fake, cancellation while a provider stalls, and the refusals that send
// nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests search for this text whole in request headers, answers, facts, the log and files on disk,
// so it has to stay distinctive; a short or common word would turn up by chance and spoil the
// searches that expect nothing.
constexpr const char* kKey = "sk-probe-0123456789abcdef";

// One wire format: the name goes into the slot's format field and also selects the expected
// headers, the path is what must follow the base path, and the reply is a well-formed success
// body. The replies say "banana" although the prompt asks for "pong", so a test that reports a
// connection does not depend on the word that came back.
struct Format {
  const char* name;
  const char* path;  // under the base path
  const char* reply;
};

// The openai_chat row has to stay first: other tests take kFormats[0].reply as the stock answer
// for slots they declare as openai_chat.
const Format kFormats[] = {
    {"openai_chat", "/chat/completions",
     R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"banana"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}})"},
    {"openai_responses", "/responses",
     R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"banana"}]}],"usage":{"input_tokens":9,"output_tokens":1,"total_tokens":10}})"},
    {"anthropic_messages", "/messages",
     R"({"id":"msg_1","type":"message","role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"banana"}],"usage":{"input_tokens":9,"output_tokens":1}})"},
};

Value slot(std::string provider, std::string model, std::string url, std::string format) {
  return Value{{"providerId", std::move(provider)},
               {"modelId", std::move(model)},
               {"baseUrl", std::move(url)},
               {"format", std::move(format)}};
}

// The answer of a command that ran and refused: outer ok false with an error. A connection that
// was tried and failed looks different, with outer ok true and data.ok false, and arguments that
// do not decode give a "reject" line instead.
Value failed(const std::string& code, const std::string& message) {
  return Value{{"ok", false}, {"error", Value{{"code", code}, {"message", message}}}};
}

// Sets nothing but the body, so a caller can still change the result, as the stalled test does
// with its stall flag.
ScriptedAnswer reply(const char* body) {
  ScriptedAnswer a;
  a.body = body;
  return a;
}

// Joins the contents of the regular files below a directory into one string for searching. A path
// that cannot be opened as a directory gives an empty string, not an exception, so a caller that
// expects to find nothing must also check that something was read.
std::string all_bytes_under(const fs::path& dir) {
  std::string bytes;
  std::error_code ec;
  // On an error the iterator becomes the end iterator, so the walk stops there and returns what it
  // has gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  return bytes;
}

class AiConnectionInvoke : public CenterInvokeFixture {
 protected:
  // The base fixture is set up first because the rest builds on it. A fatal failure here keeps
  // gtest from running the test body, so the tests may dereference ca_ without checking it.
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    auto ca = OwnedTestCa::create("kiv-provider-ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
    add_vendor_user();
  }

  // Needed by a session that talks to an https fake: the program is told to trust the fixture's CA
  // through this option, and a plain start() does not pass it.
  std::unique_ptr<InvokeSession> start_with_ca() {
    return start({}, {"--provider-ca=" + ca_->ca_file.string()});
  }

  // The configuration under test travels in the call itself, so nothing has to be saved with
  // ai_config_set beforehand. The result is the command's whole answer, with both the outer ok and
  // the inner data.ok.
  static Value test(InvokeSession& s, const std::string& slot_name, Value cfg) {
    return s.resolve("ai_test_connection", Value{{"slot", slot_name}, {"cfg", std::move(cfg)}});
  }

  // Picks the model executions out of the session's facts. They add up over the life of a session,
  // so callers compare against a running count. Data that is not an array gives an empty list.
  static std::vector<Value> model_facts(InvokeSession& s) {
    Value facts = s.resolve("ai_execution_facts", Value::object());
    std::vector<Value> found;
    if (!facts["data"].is_array()) return found;
    for (const Value& f : facts["data"]) {
      if (f["kind"] == "model") found.push_back(f);
    }
    return found;
  }

  // Filled in SetUp, because creating a CA can fail. The https fakes hold a pointer to it; they
  // are locals of a test body and so are gone before the fixture is.
  std::optional<OwnedTestCa> ca_;
};

// Three formats over two transports make six connection tests in a single session, each against a
// fresh fake.
TEST_F(AiConnectionInvoke, EachFormatOverHttpAndHttpsAnswersConnected) {
  auto s = start_with_ca();
  // Only the latency may vary. The match is made on the dumped text, so it also fixes the order of
  // the fields and allows no extra ones.
  const std::regex connected(
      R"(\{"ok":true,"data":\{"ok":true,"latencyMs":[0-9]+,"detail":"连接成功"\}\})");
  // Declared outside the loops because the facts of earlier rounds remain: the first round expects
  // one, the last expects six.
  std::size_t completed = 0;
  for (const Format& f : kFormats) {
    for (bool tls : {false, true}) {
      const std::string label = std::string(f.name) + (tls ? "/https" : "/http");
      ProviderFake provider([&](const RecordedRequest&, std::size_t) { return reply(f.reply); },
                            tls ? &*ca_ : nullptr);
      // The id is the same for the http and the https round of a format, so the second round meets
      // an id already bound to the first fake's origin. Entering the key again clears that
      // binding; without it the https round would be told to configure a key.
      const std::string provider_id = std::string("p-") + f.name;
      ASSERT_EQ(s->resolve("ai_secret_set", Value{{"slot", "summarizer"},
                                                  {"providerId", " " + provider_id + " "},
                                                  {"secret", std::string("  ") + kKey + "\t"}})
                    .dump(),
                R"({"ok":true,"data":null})")
          << label;
      // The vault name is built from the slot and the trimmed provider id, for example
      // ai.summarizer.p-openai_chat, and the key has lost its leading blanks and trailing tab.
      EXPECT_EQ(secret("ai.summarizer." + provider_id), std::optional<std::string>(kKey));

      // The trailing slash is deliberate input: "/v1/" joined with "/chat/completions" has to be
      // requested as "/v1/chat/completions", without a double slash.
      const Value answer =
          test(*s, "summarizer", slot(provider_id, "model-x", provider.origin() + "/v1/", f.name));
      EXPECT_TRUE(std::regex_match(answer.dump(), connected)) << label << ": " << answer.dump();

      auto requests = provider.requests();
      // Exactly one request per test, with no retry and no preliminary call. It is fatal because
      // the next line takes the first element.
      ASSERT_EQ(requests.size(), 1u) << label;
      const RecordedRequest& r = requests[0];
      EXPECT_EQ(r.path, std::string("/v1") + f.path) << label;
      // This format sends the key in x-api-key together with a version header; the other two send
      // it as a Bearer token. Each header is also checked to be absent where it does not belong,
      // so the key travels in one place.
      const bool messages = std::string(f.name) == "anthropic_messages";
      EXPECT_EQ(r.values("x-api-key"),
                messages ? std::vector<std::string>{kKey} : std::vector<std::string>{})
          << label;
      EXPECT_EQ(r.values("anthropic-version"),
                messages ? std::vector<std::string>{"2023-06-01"} : std::vector<std::string>{})
          << label;
      EXPECT_EQ(r.values("Authorization"),
                messages ? std::vector<std::string>{}
                         : std::vector<std::string>{std::string("Bearer ") + kKey})
          << label;
      EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"}) << label;
      const Value body = Value::parse(r.body);
      EXPECT_EQ(body["model"], "model-x") << label;
      // The name of the output limit depends on the format. For openai_chat either of two names is
      // accepted, whichever the body holds; the value must be 2048 under any of them.
      const char* limit_key = std::string(f.name) == "openai_responses" ? "max_output_tokens"
                              : body.contains("max_completion_tokens")  ? "max_completion_tokens"
                                                                        : "max_tokens";
      EXPECT_EQ(body[limit_key], 2048) << label << ": " << r.body;
      // In a raw string \\n is two backslashes and an n. Once the body is decoded as JSON, the
      // prompt therefore holds a backslash followed by an n between the tags, not a real line
      // break.
      EXPECT_NE(r.body.find(R"(<data>\\n<content>\\nconnectivity-probe\\n</content>\\n</data>)"),
                std::string::npos)
          << label << ": " << r.body;
      EXPECT_NE(r.body.find("Reply with the single word: pong."), std::string::npos) << label;

      auto facts = model_facts(*s);
      // The counter goes up inside the assertion, so each round must add exactly one model fact.
      // In the third round there are three facts, and the sum below must find all three completed.
      ASSERT_EQ(facts.size(), ++completed) << label;
      std::size_t done = 0;
      for (const Value& fact : facts) done += fact["state"] == "completed";
      EXPECT_EQ(done, completed) << label;
      EXPECT_TRUE(s->no_core_left(10s)) << label;
    }
  }
  EXPECT_EQ(s->finish(), 0);
}

// The fake repeats the key inside its 401 message, so the searches below also cover provider text
// that is passed along, not just what the program writes of its own accord.
TEST_F(AiConnectionInvoke, RejectedKeyIsDataWithTheCodeAndTheKeyIsNowhere) {
  auto s = start_with_ca();
  ProviderFake provider([](const RecordedRequest&, std::size_t) {
    return failing_answer(
        401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                 R"(","type":"invalid_request_error","code":"invalid_api_key"}})");
  });
  ASSERT_TRUE(s->resolve("ai_secret_set",
                         Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", kKey}})["ok"]
                  .get<bool>());
  const Value answer =
      test(*s, "assistant", slot("p", "model-x", provider.origin() + "/v1", "openai_chat"));
  // The type is checked before get<bool>, which would throw on another type and end the test
  // without showing the answer.
  ASSERT_TRUE(answer["ok"].is_boolean() && answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["data"]["ok"], false) << answer.dump();
  const std::string detail = answer["data"]["detail"];
  // A failure's detail is a code in capitals, a colon and a readable text, as in "AI_KEY_REJECTED:
  // ...". The exact texts are compared in the test of the single failures.
  EXPECT_TRUE(std::regex_match(detail, std::regex("[A-Z][A-Z_]+: .+"))) << detail;
  EXPECT_TRUE(answer["data"]["latencyMs"].is_number_unsigned()) << answer.dump();
  EXPECT_EQ(answer.dump().find(kKey), std::string::npos) << answer.dump();
  // Shows that the key really went out; a test that never reached the provider would pass the
  // searches for the key without proving anything.
  EXPECT_FALSE(provider.requests().empty());

  const std::string facts = s->resolve("ai_execution_facts", Value::object()).dump();
  EXPECT_EQ(facts.find(kKey), std::string::npos) << facts;
  EXPECT_TRUE(s->no_core_left(10s));
  // The session ends before the log and the files are searched, so what it writes while closing
  // down is included.
  EXPECT_EQ(s->finish(), 0);
  EXPECT_EQ(s->err().find(kKey), std::string::npos) << s->err();
  // The journal and every other file but the credential vault.
  std::string bytes;
  // The top-level kiv directory is left out because the vault lives below it, in
  // kiv/credentials/credentials.enc.
  for (const auto& entry : fs::directory_iterator(home())) {
    if (entry.path().filename() != "kiv") bytes += all_bytes_under(entry.path());
  }
  // An empty result would make the search below pass without having looked at anything.
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(kKey), std::string::npos);
}

// A port with nothing listening: bound, so no one else takes it meanwhile.
class ClosedPort {
 public:
  // Binding to port 0 on the loopback address lets the kernel pick a free port, and getsockname
  // reads back which one. As listen is never called, a connection to it is refused. If any step
  // fails the port stays 0, which the user of the class must check.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    // The kernel reports the port in network byte order; without the conversion the URL would name
    // a different port on little-endian machines.
    port_ = ntohs(at.sin_port);
  }
  // Closing gives the port back, so the object has to live as long as a test relies on nothing
  // answering there.
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(AiConnectionInvoke, EachFailureSaysWhatHappened) {
  auto s = start_with_ca();
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  // A certificate of a CA the program was not told to trust.
  auto stranger = OwnedTestCa::create("kiv-stranger-ca");
  ASSERT_TRUE(stranger) << stranger.error();
  // The handler would answer with success, so a certificate wrongly accepted would show up as a
  // connection and as a recorded request.
  ProviderFake untrusted(
      [](const RecordedRequest&, std::size_t) { return reply(kFormats[0].reply); }, &*stranger);
  ProviderFake refusing([](const RecordedRequest&, std::size_t) {
    return failing_answer(401,
                          R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})");
  });
  // The URLs contain ports known only at run time, hence strings in place of literals. The detail
  // is the full expected text, code included.
  const struct {
    const char* label;
    std::string base_url;
    std::string detail;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1",
       "HOST_UNREACHABLE: 无法连接服务器：请检查主机名与网络。"},
      {"untrusted certificate", untrusted.origin() + "/v1",
       "TLS_HANDSHAKE_FAILED: 安全连接失败：无法与服务器建立加密连接。"},
      {"refused key", refusing.origin() + "/v1",
       "AI_KEY_REJECTED: 服务商拒绝了 API Key：请在 AI 设置中检查密钥。"},
  };
  for (const auto& c : cases) {
    // A key goes only to the origin it was first used with: each endpoint
    // gets it entered anew.
    ASSERT_TRUE(
        s->resolve("ai_secret_set",
                   Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", kKey}})["ok"]
            .get<bool>());
    const Value answer = test(*s, "assistant", slot("p", "model-x", c.base_url, "openai_chat"));
    ASSERT_EQ(answer["ok"], true) << c.label << ": " << answer.dump();
    EXPECT_EQ(answer["data"]["ok"], false) << c.label << ": " << answer.dump();
    EXPECT_EQ(answer["data"]["detail"], c.detail) << c.label << ": " << answer.dump();
  }
  // The handshake fails before any HTTP is sent, so the fake has nothing recorded. The refused key
  // below does arrive, exactly once: a 401 is not tried again.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_TRUE(s->no_core_left(10s));
  EXPECT_EQ(s->finish(), 0);
}

// Follows the managed service through three states: signed out, signed in, and signed in with an
// expired access token.
TEST_F(AiConnectionInvoke, ManagedNeedsTheSessionAndTwoTestsShareOneRefresh) {
  auto s = start();
  // The managed service takes requests that declare an accepted review.
  const Value reviewed{{"assistant", slot("", "", "", "")},
                       {"summarizer", slot("", "", "", "")},
                       {"embedding", slot("", "", "", "")},
                       {"cloudDataReviews", Value::array({"r1"})}};
  // Saved with empty slots, since what matters here is the review list; the managed slot itself is
  // handed over with each test call.
  ASSERT_TRUE(s->resolve("ai_config_set", Value{{"cfg", reviewed}})["ok"].get<bool>());
  // The base URL here is a marker, not an address. It gets past the http(s) check that other slots
  // meet, and the request goes to the account fake's managed path.
  const Value managed = slot("kiv-managed", "kiv-default", "kiv-managed", "kiv_managed");
  EXPECT_EQ(test(*s, "assistant", managed), failed("AUTH_INVALID_TOKEN", "请先登录 KIV 账号"));
  EXPECT_TRUE(fake_->requests("POST", "/api/v1/products/managed/v1/chat/completions").empty());

  // Order matters: the start creates the login attempt that complete_latest finishes, and
  // signed_in must hold before the managed service is tried again.
  ASSERT_TRUE(s->resolve("ai_login_start", Value::object())["ok"].get<bool>());
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(signed_in(*s));
  const std::regex connected(
      R"(\{"ok":true,"data":\{"ok":true,"latencyMs":[0-9]+,"detail":"连接成功"\}\})");
  const Value first = test(*s, "assistant", managed);
  EXPECT_TRUE(std::regex_match(first.dump(), connected)) << first.dump();
  EXPECT_EQ(fake_->requests("POST", "/api/v1/products/managed/v1/chat/completions").size(), 1u);

  fake_->account().expire_access_tokens("u-1");
  // Counted after the tokens expire and before the two tests, so a refresh made earlier in the
  // session does not spoil the comparison below.
  const std::size_t refreshes = fake_->requests("POST", "/api/v1/auth/refresh").size();
  // Sent without waiting for an answer, so both tests are under way with the same expired token.
  // They use different slots, which shows that the refresh is shared across slots.
  const int a = s->send("ai_test_connection", Value{{"slot", "assistant"}, {"cfg", managed}});
  const int b = s->send("ai_test_connection", Value{{"slot", "summarizer"}, {"cfg", managed}});
  for (const Value& line : s->answers_of({a, b})) {
    ASSERT_TRUE(line.contains("resolve")) << line.dump();
    EXPECT_TRUE(std::regex_match(line["resolve"].dump(), connected)) << line.dump();
  }
  // Two tests but one refresh: with a baseline of 0 the count must be 1. Each test refreshing for
  // itself would make it 2.
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), refreshes + 1);
  EXPECT_TRUE(s->no_core_left(10s));
  EXPECT_EQ(s->finish(), 0);
}

// Each case has its own session and its own stalled provider. The sessions share the fixture's
// store, so the review list saved by the first case is still there in the later ones; saving the
// same list again would change nothing and so cancel nothing.
TEST_F(AiConnectionInvoke, IdentityAndConsentChangesEndAStalledTestAtOnce) {
  const Value reviewed{{"assistant", slot("", "", "", "")},
                       {"summarizer", slot("", "", "", "")},
                       {"embedding", slot("", "", "", "")},
                       {"cloudDataReviews", Value::array({"r1"})}};
  struct Case {
    const char* label;
    const char* command;
    Value args;
  } cases[] = {
      {"changed review list", "ai_config_set", Value{{"cfg", reviewed}}},
      {"sign-out", "ai_logout", Value::object()},
      {"sign-in start", "ai_login_start", Value::object()},
  };
  for (auto& c : cases) {
    auto s = start();
    ProviderFake provider([](const RecordedRequest&, std::size_t) {
      ScriptedAnswer a = reply(kFormats[0].reply);
      a.stall = true;
      return a;
    });
    ASSERT_TRUE(
        s->resolve("ai_secret_set",
                   Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", kKey}})["ok"]
            .get<bool>());
    // Read after the key is stored and before the test is sent, so the difference at the end comes
    // from the change command alone.
    const std::uint64_t epoch = s->probe("look")["epoch"];
    const int id =
        s->send("ai_test_connection",
                Value{{"slot", "assistant"},
                      {"cfg", slot("p", "model-x", provider.origin() + "/v1", "openai_chat")}});
    // The change must not be sent before the request has reached the provider; otherwise there
    // might be no running test to end.
    ASSERT_TRUE(provider.wait_stalled(60s)) << c.label;
    ASSERT_EQ(s->cores().size(), 1u) << c.label;
    const auto before = std::chrono::steady_clock::now();
    const int change = s->send(c.command, c.args);
    // Answers come back in the order of the ids asked for, not of arrival: index 0 is the change
    // command, index 1 the connection test.
    const auto answers = s->answers_of({change, id}, 15s);
    ASSERT_EQ(answers[0]["resolve"]["ok"], true) << c.label << ": " << answers[0].dump();
    const Value& line = answers[1];
    ASSERT_TRUE(line.contains("resolve")) << c.label << ": " << line.dump();
    const Value& answer = line["resolve"];
    EXPECT_EQ(answer["ok"], true) << c.label << ": " << answer.dump();
    EXPECT_EQ(answer["data"]["ok"], false) << c.label << ": " << answer.dump();
    const std::string detail = answer["data"]["detail"];
    // A cancelled test is still answered as data with a code, so the caller gets a result and not
    // a rejected call.
    EXPECT_TRUE(detail.starts_with("AI_CANCELLED: ")) << c.label << ": " << detail;
    // Killed, not shut down: the stalled request still holds the fake.
    EXPECT_TRUE(s->no_core_left(10s)) << c.label;
    // The provider is still holding its reply at this point, so an answer within the limit can
    // only come from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << c.label;
    // Exactly one step: a change that raised the epoch twice would fail here too.
    EXPECT_EQ(s->probe("look")["epoch"], epoch + 1) << c.label;
    // Released only after the checks above; released earlier, the provider could have ended the
    // test by itself.
    provider.release();
    EXPECT_EQ(s->finish(), 0) << c.label;
  }
}

TEST_F(AiConnectionInvoke, RefusalsSendNothing) {
  auto s = start();
  // Would answer any request with success, so a refusal that slipped through would show both in
  // the answer and in the request list.
  ProviderFake provider(
      [](const RecordedRequest&, std::size_t) { return reply(kFormats[0].reply); });
  const std::string url = provider.origin() + "/v1";
  auto set_key = [&](const std::string& provider_id, const std::string& key) {
    return s->resolve("ai_secret_set",
                      Value{{"slot", "assistant"}, {"providerId", provider_id}, {"secret", key}});
  };
  // Looked up once before (the vault remembers there is none, so the
  // platform keyring is not asked again).
  EXPECT_EQ(secret("ai.assistant.never"), std::nullopt);
  // Gives "p" a valid key, so the cases that use it are refused for the reason they name and not
  // for a missing key.
  ASSERT_TRUE(set_key("p", kKey)["ok"].get<bool>());
  ASSERT_TRUE(set_key("gone", kKey)["ok"].get<bool>());
  ASSERT_TRUE(set_key("gone", "   ")["ok"].get<bool>());  // a blank key removes it
  EXPECT_EQ(secret("ai.assistant.gone"), std::nullopt);

  const std::string key_first = "请先配置所选模型的 API Key";
  // The expected value is the whole answer, code and text. Two rows tell the order of checks for
  // the embedding slot: a complete one is reported as not available, while one with an empty
  // format is first told to fill in its fields. The format is not trimmed, unlike the provider id
  // and the key when they are stored.
  struct Case {
    const char* label;
    const char* slot_name;
    Value cfg;
    Value expected;
  } cases[] = {
      {"blank model", "assistant", slot("p", "  ", url, "openai_chat"),
       failed("INVALID_ARGUMENT", "请先选择模型")},
      {"no key", "assistant", slot("never", "m", url, "openai_chat"),
       failed("INVALID_ARGUMENT", key_first)},
      {"blank key", "assistant", slot("gone", "m", url, "openai_chat"),
       failed("INVALID_ARGUMENT", key_first)},
      {"http to a LAN address", "assistant",
       slot("p", "m", "http://192.168.1.20/v1", "openai_chat"),
       failed("INVALID_ARGUMENT", "端点必须使用 https（http 仅限本机）")},
      {"ftp", "assistant", slot("p", "m", "ftp://127.0.0.1/v1", "openai_chat"),
       failed("INVALID_ARGUMENT", "端点必须是 http(s) URL")},
      {"capital scheme", "assistant", slot("p", "m", "HTTPS://127.0.0.1/v1", "openai_chat"),
       failed("INVALID_ARGUMENT", "端点必须是 http(s) URL")},
      {"format with a blank", "assistant", slot("p", "m", url, " openai_chat"),
       failed("INVALID_ARGUMENT", "不支持的协议格式 ` openai_chat`")},
      {"embedding", "embedding", slot("p", "m", url, "openai_chat"),
       failed("AI_NOT_AVAILABLE", "AI 功能未启用：当前为基础版构建，不含 AI 助手模块。")},
      {"an empty field", "embedding", slot("p", "m", url, ""),
       failed("INVALID_ARGUMENT", "请先选择服务商、模型与端点，再测试连接")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(test(*s, c.slot_name, c.cfg), c.expected) << c.label;
  }
  // The id is trimmed before it is compared, so surrounding blanks do not get a key stored for the
  // managed provider.
  EXPECT_EQ(set_key(" kiv-managed ", kKey),
            failed("INVALID_ARGUMENT", "KIV 托管使用登录会话，无需 API Key"));
  EXPECT_EQ(set_key(" \t ", kKey), failed("INVALID_ARGUMENT", "服务商不能为空"));
  EXPECT_EQ(secret("ai.assistant.kiv-managed"), std::nullopt);
  // A slot the shell does not know is refused before the body runs.
  EXPECT_TRUE(s->call("ai_test_connection",
                      Value{{"slot", "Assistant"}, {"cfg", slot("p", "m", url, "openai_chat")}})
                  .contains("reject"));
  EXPECT_TRUE(provider.requests().empty());
  // The refusals come before an execution is recorded, so they leave no model fact behind either.
  EXPECT_TRUE(model_facts(*s).empty());
  EXPECT_EQ(s->finish(), 0);
}

// Without a session bus there is no keyring to take a key over from, so a
// key never stored is missing, not a keychain failure. A corrupt vault fails
// every call: the user hears the secret port's texts, the log the reason.
TEST_F(AiConnectionInvoke, SecretStoreFailuresShowThePortsTexts) {
  auto s = start();
  ProviderFake provider(
      [](const RecordedRequest&, std::size_t) { return reply(kFormats[0].reply); });
  const std::string url = provider.origin() + "/v1";
  const Value stored_slot = slot("unseen", "m", url, "openai_chat");
  EXPECT_EQ(test(*s, "assistant", stored_slot),
            failed("INVALID_ARGUMENT", "请先配置所选模型的 API Key"));

  // Half a JSON object in place of the vault, written while the session is running. The temporary
  // stream closes at the end of the statement, so the broken file is complete on disk before the
  // next call.
  std::ofstream(home() / "kiv/credentials/credentials.enc", std::ios::trunc) << "{\"entr";
  EXPECT_EQ(test(*s, "assistant", stored_slot),
            failed("AI_UNAVAILABLE", "钥匙串不可用：credential unavailable; sign in again"));
  EXPECT_EQ(s->resolve("ai_secret_set",
                       Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", kKey}}),
            failed("AI_UNAVAILABLE", "钥匙串不可用：credential save failed"));
  // A blank key means removal, which is why this call, unlike the one before, reports a failed
  // removal.
  EXPECT_EQ(s->resolve("ai_secret_set",
                       Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", " "}}),
            failed("AI_UNAVAILABLE", "钥匙串不可用：credential removal failed"));
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(s->finish(), 0);
  // An exact comparison: one line for each of the three failed calls, and none for the missing key
  // at the start, which is an ordinary refusal.
  EXPECT_EQ(s->err(),
            "[credentials] credential unavailable; sign in again: credential vault corrupt\n"
            "[credentials] credential save failed: credential vault corrupt\n"
            "[credentials] credential removal failed: credential vault corrupt\n");
}

// A stored key is bound to the origin of its first use: another host under
// the same provider id gets no request and the key is asked for again; a
// key entered anew binds to the endpoint it is used with next.
TEST_F(AiConnectionInvoke, AKeyGoesOnlyToTheOriginOfItsFirstUse) {
  auto s = start();
  auto answering = [](const RecordedRequest&, std::size_t) { return reply(kFormats[0].reply); };
  ProviderFake first(answering);
  // Both fakes run on the same loopback host but on different ports, so the port counts as part of
  // the origin.
  ProviderFake second(answering);
  // Leaves the detail open, since this test is about where the key goes; the success text is
  // checked elsewhere.
  const std::regex connected(R"(\{"ok":true,"data":\{"ok":true,"latencyMs":[0-9]+,.*)");
  auto set_key = [&] {
    return s->resolve("ai_secret_set",
                      Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", kKey}});
  };
  auto probe = [&](const ProviderFake& provider, const std::string& path) {
    return test(*s, "assistant", slot("p", "m", provider.origin() + path, "openai_chat")).dump();
  };
  const std::string key_again = failed("INVALID_ARGUMENT", "请先配置所选模型的 API Key").dump();

  ASSERT_TRUE(set_key()["ok"].get<bool>());
  EXPECT_TRUE(std::regex_match(probe(first, "/v1"), connected));
  // The binding is kept next to the key under its own name, ai-origin.assistant.p, and holds
  // scheme, host and port without the path. That is why "/v2" below still matches.
  EXPECT_EQ(secret("ai-origin.assistant.p"), std::optional<std::string>(first.origin()));
  EXPECT_EQ(probe(second, "/v1"), key_again);
  EXPECT_TRUE(second.requests().empty());
  // Another base path on the same origin is the same endpoint's host.
  EXPECT_TRUE(std::regex_match(probe(first, "/v2"), connected));
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(first.requests()[1].path, "/v2/chat/completions");

  // The key entered again goes where it is used next, and only there.
  ASSERT_TRUE(set_key()["ok"].get<bool>());
  // Storing a key drops the old binding at once, even when the key is unchanged; until the next
  // use no origin is recorded.
  EXPECT_EQ(secret("ai-origin.assistant.p"), std::nullopt);
  EXPECT_TRUE(std::regex_match(probe(second, "/v1"), connected));
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kKey});
  EXPECT_EQ(probe(first, "/v1"), key_again);
  // Still the two requests from before, so the refusal came without contacting the first provider.
  EXPECT_EQ(first.requests().size(), 2u);
  // A key stored before keys were bound binds at its next use, though no
  // keyring answers for the binding it never had.
  put_secret("ai.assistant.old", kKey);
  EXPECT_TRUE(std::regex_match(
      test(*s, "assistant", slot("old", "m", first.origin() + "/v1", "openai_chat")).dump(),
      connected));
  EXPECT_EQ(secret("ai-origin.assistant.old"), std::optional<std::string>(first.origin()));
  // A removed key drops its origin with it.
  ASSERT_TRUE(s->resolve("ai_secret_set",
                         Value{{"slot", "assistant"}, {"providerId", "p"}, {"secret", " "}})["ok"]
                  .get<bool>());
  EXPECT_EQ(secret("ai-origin.assistant.p"), std::nullopt);
  EXPECT_EQ(s->finish(), 0);
}

// A provider id is a short name and a key a few hundred bytes: the shell
// refuses longer ones before anything is stored.
TEST_F(AiConnectionInvoke, OversizedProviderIdsAndKeysAreRefusedByTheDecoder) {
  auto s = start();
  // Uses call where the other tests use resolve, because a refusal by the decoder arrives as
  // "reject" and not as an answer with ok false.
  auto set_key = [&](const std::string& provider_id, const std::string& key) {
    return s->call("ai_secret_set",
                   Value{{"slot", "assistant"}, {"providerId", provider_id}, {"secret", key}});
  };
  // 1 << 20 is 1048576, the length quoted in the messages below. They name the length and the
  // limit but do not repeat the value, which for a key would be the secret.
  const std::string mib(1 << 20, 'k');
  EXPECT_EQ(set_key(mib, kKey)["reject"],
            "invalid args `providerId` for command `ai_secret_set`: invalid length 1048576, "
            "expected a string of at most 256 bytes");
  EXPECT_EQ(set_key("p", mib)["reject"],
            "invalid args `secret` for command `ai_secret_set`: invalid length 1048576, "
            "expected a string of at most 8192 bytes");
  // One byte over each limit, 257 and 8193, is refused; the calls further down show that exactly
  // 256 and 8192 are accepted.
  EXPECT_TRUE(set_key(std::string(257, 'p'), kKey).contains("reject"));
  EXPECT_TRUE(set_key("p", std::string(8193, 'k')).contains("reject"));
  // Checked before the accepted calls, since the last of them stores a key under this same name.
  EXPECT_EQ(secret("ai.assistant.p"), std::nullopt);
  EXPECT_EQ(secret("ai.assistant." + mib), std::nullopt);

  EXPECT_EQ(set_key(std::string(256, 'p'), kKey)["resolve"],
            (Value{{"ok", true}, {"data", nullptr}}));
  EXPECT_EQ(set_key("p", std::string(8192, 'k'))["resolve"],
            (Value{{"ok", true}, {"data", nullptr}}));
  // The longest accepted key is stored whole, not cut short.
  EXPECT_EQ(secret("ai.assistant.p"), std::optional<std::string>(std::string(8192, 'k')));
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
}  // namespace kiv::testing
