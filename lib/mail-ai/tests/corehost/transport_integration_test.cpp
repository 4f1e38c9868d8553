// transport_send against the loopback provider fake, without a core: the
// reply and the journal record of each outcome, and what reaches the wire.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail-ai/corehost/transport.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::ProviderFake;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Both methods raise the same counter, so 0 means the source was not asked at all, whether for a
// token or for a refresh. The refresh fails every time, which leads to the rejection tested below.
class CountingSource final : public ManagedCredentialSource {
 public:
  std::expected<std::string, std::string> get_managed_access_token() override {
    ++calls;
    return "tok-a";
  }
  std::expected<std::string, std::string> refresh_managed_credentials(const std::string&) override {
    ++calls;
    return std::unexpected("login revoked");
  }
  std::atomic<int> calls = 0;
};

// A guard that objects to every send; the text it returns is the objection and does not appear in
// the reply.
class NoGmail final : public SendGuard {
 public:
  std::optional<std::string> check() override { return "Gmail OAuth AI is currently paused"; }
};

// What one exchange leaves behind: the reply for the core, and the single journal record as it
// stands after the reply.
struct Sent {
  Value reply;
  FactRecord fact;
};

// Each test takes a valid request from request_for, changes what it is about and passes it to
// send. Both use the journal member, so a test that sends more than once puts a new journal there
// before it builds the next request.
class CoreTransportIntegration : public ::testing::Test {
 protected:
  // A complete "byok" request that succeeds as it is, so a failure in a test comes from the change
  // made to it. It takes the journal that the fixture holds at this moment.
  TransportRequest request_for(const ProviderFake& provider) {
    TransportRequest r;
    r.fact.request_ref = "k-1";
    r.fact.kind = "model";
    r.fact.principal = "alice";
    r.fact.resource = "mailbox:1";
    // The record is begun here because transport_send only settles a dispatch that the journal
    // already knows.
    EXPECT_TRUE(journal->begin_dispatch(r.fact));
    r.reply = std::make_shared<ReplyChannel>();
    r.host_config.authorization = "byok";
    r.host_config.origin = provider.origin();
    r.host_config.base_path = "/v1";
    r.host_config.api_key = "sk-key";
    r.journal = journal;
    r.path = "/chat/completions";
    r.response_mode = "json";
    r.body = R"({"model":"m"})";
    r.idempotency_key = "k-1";
    // The reply prepared for the uncertain case, which the tests expect back word for word when a
    // send fails.
    r.pending_reply = Value{{"outcome", "pending_unknown"}, {"request_ref", "k-1"}};
    r.transport_slot = std::make_shared<GuardedText>();
    r.core_headers = {{"Content-Type", "application/json"}};
    return r;
  }

  Sent send(TransportRequest r) {
    // Taken before the request is moved away, since the reply arrives through this channel.
    auto channel = r.reply;
    transport_send(std::move(r));
    bool closed = false;
    auto reply = channel->wait_for(1s, closed);
    EXPECT_TRUE(reply);
    auto facts = journal->records();
    // Holds only if the journal is new for each request; a second dispatch in the same journal
    // would make two records.
    EXPECT_EQ(facts.size(), 1u);
    // The fallbacks let a test without a reply or record go on to report its failures instead of
    // reading an empty optional or vector.
    return {reply.value_or(Value()), facts.empty() ? FactRecord{} : facts[0]};
  }

  std::shared_ptr<testing::MemoryJournal> journal = std::make_shared<testing::MemoryJournal>();
};

ScriptedAnswer with_status(int status, std::string body = "{}") {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST_F(CoreTransportIntegration, AnyStatusIsAnAnswer) {
  // 401, 429 and 500 are complete outcomes as well: the server has answered, and judging the
  // status is left to the core. The journal keeps the status and the request id of the answer.
  for (int status : {200, 401, 429, 500}) {
    journal = std::make_shared<testing::MemoryJournal>();
    ProviderFake provider([&](const RecordedRequest&, std::size_t) {
      auto a = with_status(status, "body-" + std::to_string(status));
      a.headers = {{"X-Request-ID", "req-" + std::to_string(status)}};
      return a;
    });
    auto sent = send(request_for(provider));
    EXPECT_EQ(json::write_sorted_compact(sent.reply),
              R"({"outcome":"complete","response":{"body":"body-)" + std::to_string(status) +
                  R"(","response_mode":"json","status":)" + std::to_string(status) + "}}");
    EXPECT_EQ(sent.fact.state, FactState::response_received);
    EXPECT_EQ(sent.fact.http_status, status);
    EXPECT_EQ(sent.fact.server_request_id, "req-" + std::to_string(status));
  }
}

TEST_F(CoreTransportIntegration, FailuresAnswerPendingAndSendNothing) {
  struct Case {
    const char* what;
    std::function<void(TransportRequest&)> change;
  };
  // Every row spoils one part of a valid request: the guard, the credentials, the path, the
  // headers or the spelling of the origin. The default port and capitals are refused even though a
  // URL may contain them.
  const Case cases[] = {
      {"send guard",
       [](TransportRequest& r) { r.host_config.send_guard = std::make_shared<NoGmail>(); }},
      {"blank key", [](TransportRequest& r) { r.host_config.api_key = "  "; }},
      {"unknown authorization", [](TransportRequest& r) { r.host_config.authorization = "other"; }},
      {"path with prefix", [](TransportRequest& r) { r.path = "/v2/chat/completions"; }},
      {"foreign header",
       [](TransportRequest& r) { r.core_headers["X-Forwarded-For"] = "1.2.3.4"; }},
      {"messages without version", [](TransportRequest& r) { r.path = "/messages"; }},
      {"origin with default port",
       [](TransportRequest& r) { r.host_config.origin = "http://127.0.0.1:80"; }},
      {"origin with capitals",
       [](TransportRequest& r) { r.host_config.origin = "http://LOCALHOST:9"; }},
  };
  for (const auto& c : cases) {
    journal = std::make_shared<testing::MemoryJournal>();
    ProviderFake provider([](const RecordedRequest&, std::size_t) { return with_status(200); });
    auto r = request_for(provider);
    c.change(r);
    auto sent = send(std::move(r));
    // The reply does not tell the reason: it is the prepared pending reply, the same for each row,
    // and the journal record agrees with it.
    EXPECT_EQ(json::write_sorted_compact(sent.reply),
              R"({"outcome":"pending_unknown","request_ref":"k-1"})")
        << c.what;
    EXPECT_EQ(sent.fact.state, FactState::pending_unknown) << c.what;
    EXPECT_TRUE(provider.requests().empty()) << c.what;
  }
}

TEST_F(CoreTransportIntegration, CredentialStepRejections) {
  ProviderFake provider([](const RecordedRequest&, std::size_t) { return with_status(200); });
  // Attempt 2 with an empty slot: rejected without asking the source.
  auto source = std::make_shared<CountingSource>();
  auto r = request_for(provider);
  r.host_config.authorization = "managed";
  r.host_config.credential_source = source;
  // A second attempt means that the first token was refused. The slot would hold that token, and
  // without it there is nothing to refresh.
  r.attempt = 2;
  auto sent = send(std::move(r));
  EXPECT_EQ(json::write_sorted_compact(sent.reply),
            R"({"outcome":"rejected","reason":"auth_expired"})");
  EXPECT_EQ(sent.fact.state, FactState::rejected);
  // This 401 is written without an answer from the server: the count of requests further down
  // shows that nothing had been sent up to then.
  EXPECT_EQ(sent.fact.http_status, 401);
  EXPECT_EQ(source->calls, 0);

  // A refresh that fails is rejected too; a source-less managed call uses
  // the configured token on attempt 1 and is rejected on attempt 2.
  journal = std::make_shared<testing::MemoryJournal>();
  auto refreshing = request_for(provider);
  refreshing.host_config.authorization = "managed";
  refreshing.host_config.credential_source = source;
  // With the old token in the slot the source is asked to refresh. It is called once, and its
  // failure ends in the same rejected outcome.
  refreshing.transport_slot->value = "tok-old";
  refreshing.attempt = 2;
  EXPECT_EQ(send(std::move(refreshing)).reply["outcome"], "rejected");
  EXPECT_EQ(source->calls, 1);

  journal = std::make_shared<testing::MemoryJournal>();
  auto fixed = request_for(provider);
  fixed.host_config.authorization = "managed";
  // The spaces around the configured token are removed before it goes into the header, as the
  // Authorization check shows.
  fixed.host_config.managed_token = " tok-fixed ";
  EXPECT_EQ(send(std::move(fixed)).reply["outcome"], "complete");
  // The provider serves the whole test, so a single request also proves that the two rejected
  // calls above sent nothing.
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].values("Authorization"),
            std::vector<std::string>{"Bearer tok-fixed"});
  journal = std::make_shared<testing::MemoryJournal>();
  auto second = request_for(provider);
  second.host_config.authorization = "managed";
  second.host_config.managed_token = "tok-fixed";
  // A configured token cannot be renewed, so the second attempt is rejected and the same token is
  // not sent again.
  second.attempt = 2;
  EXPECT_EQ(send(std::move(second)).reply["outcome"], "rejected");
}

TEST_F(CoreTransportIntegration, BodyAndFrameLimits) {
  // 16 * 1024 * 1024 bytes.
  const std::size_t limit = 16'777'216;
  struct Case {
    std::size_t body;
    const char* outcome;
  };
  // The body is capped at 16 MiB; a reply that would not fit the core's
  // 16 MiB frame is not confirmed either.
  const Case cases[] = {
      {limit - 200, "complete"}, {limit, "pending_unknown"}, {limit + 1, "pending_unknown"}};
  // The reply wraps the body in about 80 bytes of JSON, and the letter a needs no escaping. With
  // limit - 200 both fit into the frame; with exactly limit the body passes its own cap but the
  // wrapped reply does not; limit + 1 is already over the cap.
  for (const auto& c : cases) {
    journal = std::make_shared<testing::MemoryJournal>();
    ProviderFake provider([&](const RecordedRequest&, std::size_t) {
      return with_status(200, std::string(c.body, 'a'));
    });
    auto sent = send(request_for(provider));
    EXPECT_EQ(sent.reply["outcome"], c.outcome) << c.body;
  }
}

TEST_F(CoreTransportIntegration, RequestIdsBodiesAndTimeLimit) {
  ProviderFake provider([](const RecordedRequest&, std::size_t index) {
    // The first answer ends in the byte E9, which is not valid UTF-8 on its own.
    ScriptedAnswer a = with_status(200, index == 0 ? std::string("caf\xe9") : "ok");
    // The X-KIV-Request-ID holds a control character. It is dropped, and the plain X-Request-ID
    // does not take its place, so the journal stores no id.
    a.headers = {{"X-KIV-Request-ID", "k\x01id"}, {"X-Request-ID", "plain"}};
    // Only the second request is held up, the one sent with the short time limit.
    a.stall = index == 1;
    return a;
  });
  auto sent = send(request_for(provider));
  EXPECT_EQ(sent.fact.server_request_id, std::nullopt);
  // The bad byte becomes the replacement character U+FFFD, EF BF BD in UTF-8, so the reply stays
  // valid JSON and the call is still complete.
  EXPECT_EQ(json::write_sorted_compact(sent.reply["response"]["body"]), "\"caf\xef\xbf\xbd\"");
  EXPECT_EQ(sent.fact.request_hash, "");  // the dispatcher's field, untouched here

  journal = std::make_shared<testing::MemoryJournal>();
  auto stalled = request_for(provider);
  // Zero does not mean unlimited: it is raised to the smallest limit.
  stalled.timeout_ms = 0;  // one millisecond
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = send(std::move(stalled));
  EXPECT_EQ(timed_out.reply["outcome"], "pending_unknown");
  // Far below the 20 s idle-read limit that would end it without the request's own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  provider.release();
}

TEST_F(CoreTransportIntegration, AConnectionIsKeptOnlyForTheSameEndpoint) {
  // This provider keeps its connections open, so the number it counts shows whether the client
  // used one again.
  ProviderFake provider([](const RecordedRequest&, std::size_t) { return with_status(200); },
                        nullptr, ProviderFake::Connections::keep);
  ProviderFake other([](const RecordedRequest&, std::size_t) { return with_status(200); });
  // Sends one request with a new journal to the same provider and returns only the outcome.
  auto send_with = [&](const std::function<void(TransportRequest&)>& change) {
    journal = std::make_shared<testing::MemoryJournal>();
    auto r = request_for(provider);
    change(r);
    return send(std::move(r)).reply["outcome"];
  };
  const auto same = [](TransportRequest&) {};
  EXPECT_EQ(send_with(same), "complete");
  EXPECT_EQ(send_with(same), "complete");
  EXPECT_EQ(provider.connections(), 1u) << "the second call goes over the first call's connection";

  struct Case {
    const char* what;
    std::function<void(TransportRequest&)> change;
  };
  // Each row changes something that belongs to the identity of a kept connection. "/v1/" counts as
  // different from "/v1", and the last two rows differ only in the token, so the token alone is
  // enough to ask for a new connection.
  const Case changed[] = {
      {"key", [](TransportRequest& r) { r.host_config.api_key = "sk-other"; }},
      {"base path", [](TransportRequest& r) { r.host_config.base_path = "/v1/"; }},
      {"authorization",
       [](TransportRequest& r) {
         r.host_config.authorization = "managed";
         r.host_config.managed_token = "tok";
       }},
      {"token",
       [](TransportRequest& r) {
         r.host_config.authorization = "managed";
         r.host_config.managed_token = "tok-2";
       }},
  };
  std::size_t expected = 1;
  for (const auto& c : changed) {
    EXPECT_EQ(send_with(c.change), "complete") << c.what;
    // Raised before the comparison, so every row must add exactly one connection: 2, 3, 4 and 5.
    EXPECT_EQ(provider.connections(), ++expected) << c.what << ": a new connection";
  }
  // The proxy settings of the environment (loopback still goes direct).
  ASSERT_EQ(::setenv("no_proxy", "mail.example", 1), 0);
  // The proxy settings count too, even where they do not change the route, which makes this the
  // sixth connection.
  EXPECT_EQ(send_with(same), "complete");
  ::unsetenv("no_proxy");
  EXPECT_EQ(provider.connections(), ++expected) << "proxy setting: a new connection";
  // Back to the first endpoint: its connection is still there.
  EXPECT_EQ(send_with(same), "complete");
  // The count stays at 6, so a connection to another endpoint does not push out the ones kept
  // before.
  EXPECT_EQ(provider.connections(), expected);

  journal = std::make_shared<testing::MemoryJournal>();
  EXPECT_EQ(send(request_for(other)).reply["outcome"], "complete");
  EXPECT_EQ(other.connections(), 1u);
  // Six connections carried eight requests: the second call and the last one went over the first
  // connection. The request to the other provider is not among them.
  EXPECT_EQ(provider.requests().size(), expected + 2);
}

TEST_F(CoreTransportIntegration, HttpsIsAlwaysVerified) {
  // A certificate authority made for this test, which the provider uses for its certificate.
  auto ca = kiv::testing::OwnedTestCa::create("kiv-corehost-ca");
  ASSERT_TRUE(ca) << ca.error();
  ProviderFake provider([](const RecordedRequest&, std::size_t) { return with_status(200, "tls"); },
                        &*ca);
  auto trusted = request_for(provider);
  // Trust in the test authority is given for this request only; verification itself stays on.
  trusted.host_config.trust_anchor = ca->ca_file;
  EXPECT_EQ(send(std::move(trusted)).reply["response"]["body"], "tls");
  // The system store does not know the test CA.
  journal = std::make_shared<testing::MemoryJournal>();
  EXPECT_EQ(send(request_for(provider)).reply["outcome"], "pending_unknown");
  // Still the one request from the trusted call: the handshake fails before any of the second
  // request, key included, is sent.
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(CoreTransportIntegration, JournalRefusalMakesTheReplyPending) {
  ProviderFake provider([](const RecordedRequest&, std::size_t) { return with_status(200); });
  auto r = request_for(provider);
  // Set after request_for has begun the dispatch, so only saving the outcome fails.
  journal->refuse_outcome = true;
  auto channel = r.reply;
  transport_send(std::move(r));
  bool closed = false;
  auto reply = channel->wait_for(1s, closed);
  ASSERT_TRUE(reply);
  // The provider did answer with 200, but a result that the journal could not store is not
  // confirmed to the core. The single request shows that the call had really gone out and was not
  // repeated.
  EXPECT_EQ((*reply)["outcome"], "pending_unknown");
  EXPECT_EQ(provider.requests().size(), 1u);
}

}  // namespace
}  // namespace kiv::ai
