/*
 * Tests the AI transport in two layers. The first tests pass literal values to the parsing,
 * classification, retry and request-building functions, with no network involved. The
 * TransportIntegration tests send requests through AiHttpTransport to a fake server: a test arms a
 * fault for a method and path, sends, then checks the result, the requests the server recorded and
 * the pauses taken. An armed fault lasts for the count given to fail, after which the fake answers
 * by its own rules. The sleeper only notes each duration, so backoff is checked without waiting.
 */
#include "mail-ai/account/transport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "lib/mail-ai/tests/run_task.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::ai {

// GoogleTest finds this printer through argument-dependent lookup, so it has to stay in the
// namespace of TransportError; inside the unnamed namespace below it would not be found and
// failures would print less readable output.
void PrintTo(const TransportError& e, std::ostream* os) {
  *os << "TransportError{kind " << static_cast<int>(e.kind) << ", status " << e.status << ", code "
      << e.code << ", message " << e.message << ", body " << e.body << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::run_task;
using Kind = TransportError::Kind;
using kiv::testing::CenterFault;
using kiv::testing::MailCenterFake;

TEST(RetryAfter, TakesDeltaSecondsOnly) {
  struct Case {
    std::string_view value;
    // Empty means no usable delay, which is not the same as a 0 that was really sent. Blanks
    // around the number and a single plus are tolerated; a date, a fraction or a stray byte gives
    // empty. 18446744073709551615 is the largest 64-bit value, and one more gives empty instead of
    // wrapping to 0.
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"30", 30},
      {"+30", 30},
      {" 30 ", 30},
      {"\t7\t", 7},
      {"0", 0},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-5", {}},
      {"30.5", {}},
      {"1e3", {}},
      {"++3", {}},
      {"3 0", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}},
      {"1234567890123456789012345", {}},
      {"30\x01", {}},
      {"3\xc3\xa9", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

TEST(CleanErrorText, ReplacesControlsTrimsAndCuts) {
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, \x7f and the d would be read as one escape.
  EXPECT_EQ(clean_error_text("  a\nb\tc\x7f"
                             "d  "),
            "a b c d");
  // The control characters count as blanks by the time the ends are trimmed, so a text made of
  // nothing else comes out empty.
  EXPECT_EQ(clean_error_text("\x01\x02\n"), "");
  // This control character takes two bytes in UTF-8 but leaves one space, so controls are replaced
  // by character, not by byte.
  EXPECT_EQ(clean_error_text("x\xc2\x85y"), "x y");  // U+0085
  // The limit of 300 is inclusive: 300 characters pass unchanged, while 301 keep the first 300 and
  // gain an ellipsis.
  const std::string exact(300, 'z');
  EXPECT_EQ(clean_error_text(exact), exact);
  EXPECT_EQ(clean_error_text(exact + "z"), exact + "\u2026");
  // Characters, not bytes.
  std::string wide;
  // Each of these characters takes three bytes, 903 in all, so a limit counted in bytes would keep
  // only 100 of them.
  for (int i = 0; i < 301; ++i) wide += "\u4e2d";
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\u4e2d";
  EXPECT_EQ(clean_error_text(wide), expected + "\u2026");
}

// An error body in another charset, or bytes that are no UTF-8 at all,
// still becomes valid text: by the charset the Content-Type names, else
// with every broken sequence replaced.
TEST(ErrorBodyText, DecodesByTheNamedCharsetAndRepairsTheRest) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    // Repair replaces only the broken part: \xc3 before a parenthesis becomes one U+FFFD and the
    // parenthesis survives. The three bytes \xed\xa0\x80 encode a surrogate, which UTF-8 forbids,
    // and give three replacements, one for each byte.
    std::string text;
  } cases[] = {
      {std::nullopt, "caf\xe9 \xff!", "caf\uFFFD \uFFFD!"},
      {"application/json", "{\"m\":\"\xc3(\"}", "{\"m\":\"\uFFFD(\"}"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\u00e9"},
      {"application/json; charset=\"GBK\"", "{\"m\":\"\xd6\xd0\xce\xc4\"}",
       "{\"m\":\"\u4e2d\u6587\"}"},
      {"text/html;charset=utf-8", "ok\xed\xa0\x80.", "ok\uFFFD\uFFFD\uFFFD."},
      {"text/plain; charset=utf-8", "\u4e2d\u6587", "\u4e2d\u6587"},
  };
  for (const Case& c : cases) {
    platform::HttpResponse response;
    response.status = 500;
    response.body = c.body;
    if (c.type) response.headers.emplace_back("Content-Type", *c.type);
    EXPECT_EQ(error_body_text(response), c.text) << c.type.value_or("(none)");
  }
}

// The first matching rule wins. A 401 is unauthorized whatever the body says; next comes a body
// whose code starts with KIV_ and whose message is a string; only then do 403, 429 and the plain
// status apply. The bare prefix KIV_ is enough, but KIV without the underscore or a numeric
// message falls through to the status rule, which keeps the body as its text.
TEST(ClassifyStatus, FollowsTheRuleOrder) {
  const std::string service = R"({"error":{"code":"KIV_QUOTA","message":" over\nquota "}})";
  struct Case {
    std::uint16_t status;
    std::string body;
    TransportError expected;
  } cases[] = {
      {401, service, TransportError::unauthorized()},
      {403, service, TransportError::service("KIV_QUOTA", "over quota")},
      {429, service, TransportError::service("KIV_QUOTA", "over quota")},
      {500, service, TransportError::service("KIV_QUOTA", "over quota")},
      {500, R"({"error":{"code":"KIV_","message":"m"}})", TransportError::service("KIV_", "m")},
      {500, R"({"error":{"code":"KIV","message":"m"}})",
       TransportError::http_status(500, R"({"error":{"code":"KIV","message":"m"}})")},
      {500, R"({"error":{"code":"KIV_X","message":5}})",
       TransportError::http_status(500, R"({"error":{"code":"KIV_X","message":5}})")},
      {403, "nope", TransportError::unauthorized()},
      {429, "", TransportError::rate_limited(9)},
      {404, " gone ", TransportError::http_status(404, "gone")},
      {302, "moved", TransportError::http_status(302, "moved")},
  };
  for (const auto& c : cases) {
    // The 9 is the Retry-After value handed to each row. It shows up only in the 429 without a
    // service error, since a service error keeps just its code and message.
    EXPECT_EQ(classify_status(c.status, 9, c.body), c.expected) << c.status << " " << c.body;
  }
}

// The decision rests on the kind first, and on the status only for plain status errors. A 500
// whose body names a KIV_ code is classified as a service error and so is not retried.
TEST(Retry, RetriesOnlyTransientFailures) {
  EXPECT_TRUE(is_retryable(TransportError::rate_limited({})));
  EXPECT_TRUE(is_retryable(TransportError::timeout()));
  EXPECT_TRUE(is_retryable(TransportError::network("x")));
  EXPECT_TRUE(is_retryable(TransportError::http_status(408, "")));
  EXPECT_TRUE(is_retryable(TransportError::http_status(503, "")));
  EXPECT_FALSE(is_retryable(TransportError::http_status(404, "")));
  EXPECT_FALSE(is_retryable(TransportError::http_status(400, "")));
  EXPECT_FALSE(is_retryable(TransportError::unauthorized()));
  EXPECT_FALSE(is_retryable(TransportError::service("KIV_X", "m")));
}

TEST(Retry, PausesDoubleUpToThirtyTwoSeconds) {
  RetryPolicy policy{500ms, 20};
  // Attempts count from 1, and the pause is the base times 2 to the power of attempt minus 1:
  // attempt 7 gives 500 ms times 64, or 32 s. From attempt 8 on it stays there.
  const std::chrono::milliseconds expected[] = {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
  for (std::uint32_t attempt = 1; attempt <= 9; ++attempt) {
    EXPECT_EQ(retry_pause(policy, attempt), expected[attempt - 1]) << attempt;
  }
  // The cap limits the number of doublings, not the length of the pause, so a huge base is not cut
  // to 32 s. The multiplication would overflow here, and the result must stop at the longest
  // duration instead of turning negative.
  RetryPolicy huge{std::chrono::milliseconds::max(), 3};
  EXPECT_EQ(retry_pause(huge, 3), std::chrono::steady_clock::duration::max());
}

TEST(BuildAttempt, OneContentTypeAndEveryOtherRepeat) {
  json::Value body{{"a", 1}};
  auto post = build_attempt("POST", "u",
                            {{"content-type", "application/json"},
                             {"Content-Type", "text/plain"},
                             {"X-A", "1"},
                             {"X-A", "2"}},
                            &body);
  EXPECT_EQ(post.body, R"({"a":1})");
  // application/json appears once, first and in the usual spelling, although the caller gave it in
  // lower case. A Content-Type with another value and both X-A headers survive in their order, so
  // headers are not merged by name alone.
  HeaderList expected = {{"Content-Type", "application/json"},
                         {"Content-Type", "text/plain"},
                         {"X-A", "1"},
                         {"X-A", "2"}};
  EXPECT_EQ(post.headers, expected);
  // A null body means no body at all: nothing is sent and no Content-Type is added.
  auto get = build_attempt("GET", "u", {{"Authorization", "Bearer t"}}, nullptr);
  EXPECT_EQ(get.headers, (HeaderList{{"Authorization", "Bearer t"}}));
  EXPECT_TRUE(get.body.empty());
}

// The shared pointers are taken by value because a coroutine copies such parameters into its
// frame; they stay valid even if the lambda that started it is gone.
platform::Task<void> transport_record_pause(
    std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses,
    std::shared_ptr<std::mutex> mutex, std::chrono::steady_clock::duration d) {
  // There is no co_await below, so the mutex is never held across a suspension.
  std::lock_guard lock(*mutex);
  pauses->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  co_return;
}

// Members are destroyed in reverse order, so the fake goes before the runtime, which is declared
// first and outlives it.
class TransportIntegration : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests may use fake_
  // without checking it.
  void SetUp() override {
    auto started = MailCenterFake::start();
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
  }

  // The attempts include the first try, so 3 allows at most two pauses. The read limit is open to
  // the caller for the test that lets it run out.
  std::shared_ptr<AiHttpTransport> transport(std::uint32_t attempts,
                                             std::chrono::milliseconds read = 20s) {
    platform::HttpClientOptions options;
    options.https_only = false;
    auto made = AiHttpTransport::create(runtime_, {10s, read}, {500ms, attempts}, options);
    EXPECT_TRUE(made) << made.error();
    auto t = *made;
    // The lambda holds the same vector as pauses_, so a test may clear and read it through the
    // fixture. It has to be installed before the first request, or that request would use the
    // transport's own sleeper.
    t->set_sleeper([p = pauses_, m = mutex_](std::chrono::steady_clock::duration d) {
      return transport_record_pause(p, m, d);
    });
    return t;
  }
  std::string url(std::string_view path) const { return fake_->origin() + std::string(path); }

  platform::AsyncRuntime runtime_;
  std::optional<MailCenterFake> fake_;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses_ =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

TEST_F(TransportIntegration, RetriesWithPausesAndGivesTheLastError) {
  auto t = transport(3);
  fake_->fail("POST", "/api/v1/auth/refresh", CenterFault::answer(503), 3);
  auto r = run_task(runtime_, t->request(url("/api/v1/auth/refresh"), {}, json::Value::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::status);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 3u);
  // Three attempts have two gaps between them; no pause follows the last failure.
  EXPECT_EQ(*pauses_, (std::vector<std::chrono::milliseconds>{500ms, 1s}));

  // 429 is retried after the normal pause whatever Retry-After asks; a
  // success ends the retries.
  pauses_->clear();
  // Without this the count below would also include the three requests of the first half and be 5
  // instead of 2.
  fake_->clear_requests();
  fake_->fail("POST", "/api/v1/auth/refresh", CenterFault::scripted(429, "slow", "120"), 1);
  auto second =
      run_task(runtime_, t->request(url("/api/v1/auth/refresh"), {}, json::Value::object()));
  ASSERT_FALSE(second);  // the fake refuses the empty body with 400: not retried
  EXPECT_EQ(second.error().status, 400);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 2u);
  EXPECT_EQ(*pauses_, (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST_F(TransportIntegration, OneAttemptInstanceNeverRetries) {
  auto t = transport(1);
  // More faults are armed than the single attempt uses, so a wrongly made retry would fail again
  // and show in the count.
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::answer(500), 3);
  auto r = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/me").size(), 1u);
  EXPECT_TRUE(pauses_->empty());
}

TEST_F(TransportIntegration, ServiceErrorsAndUnauthorizedAreNotRetried) {
  auto t = transport(3);
  fake_->fail("GET", "/api/v1/auth/me",
              CenterFault::scripted(500, R"({"error":{"code":"KIV_DOWN","message":"down"}})"), 1);
  auto r = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::service("KIV_DOWN", "down"));
  // The one fault is used up, so the fake now answers by itself and refuses a request that carries
  // no Authorization header.
  auto unauthorized = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  EXPECT_EQ(unauthorized.error(), TransportError::unauthorized());
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/me").size(), 2u);
}

TEST_F(TransportIntegration, RedirectIsAStatusAndItsTargetSeesNothing) {
  auto t = transport(3);
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::answer(302), 1);
  auto r = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::status);
  EXPECT_EQ(r.error().status, 302);
  EXPECT_TRUE(fake_->requests("GET", "/redirected").empty());
}

TEST_F(TransportIntegration, BodiesAreCappedAtSixteenMebibytes) {
  // A network error is retryable and the fault is armed once: with a second attempt the fake's
  // ordinary answer would replace the error expected below.
  auto t = transport(1);
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::sized(16 * 1024 * 1024), 1);
  auto fits = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size(), 16u * 1024 * 1024);
  // The cap is inclusive: 16777216 bytes pass and one byte more fails as a network error.
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::sized(16 * 1024 * 1024 + 1), 1);
  auto over = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TransportError::network("body too large"));
}

TEST_F(TransportIntegration, UnreachableIsNetworkAndAStalledReadTimesOut) {
  // The server stalls for 3 s against a read limit of 1 s. One attempt keeps the timeout visible,
  // since it would otherwise be retried.
  auto t = transport(1, 1s);
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::stalled(3s), 1);
  auto stalled = run_task(runtime_, t->get_request(url("/api/v1/auth/me"), {}));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::timeout);

  const std::string origin = fake_->origin();
  fake_->stop();
  auto refused = run_task(runtime_, t->get_request(origin + "/api/v1/auth/me", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::network);
  EXPECT_FALSE(refused.error().message.empty());
}

// Collects a stream into a list, so that tests can inspect it after the coroutine ends. A request
// that fails before any receiver exists becomes a single error item. Reaching stop_after returns
// early and destroys the receiver with the rest of the body unread.
platform::Task<std::vector<ChunkItem>> transport_drain(std::shared_ptr<AiHttpTransport> t,
                                                       std::string url, json::Value body,
                                                       std::size_t stop_after) {
  std::vector<ChunkItem> items;
  auto receiver = co_await t->stream_request(url, {}, body);
  if (!receiver) {
    items.emplace_back(receiver.error());
    co_return items;
  }
  while (items.size() < stop_after) {
    auto item = co_await receiver->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

TEST_F(TransportIntegration, StreamDeliversChunksInOrderThenEnds) {
  auto t = transport(3);
  fake_->fail("POST", "/api/v1/auth/refresh", CenterFault::sized(3 * 1024 * 1024), 1);
  auto items =
      run_task(runtime_, transport_drain(t, url("/api/v1/auth/refresh"), json::Value::object(),
                                         std::numeric_limits<std::size_t>::max()));
  std::string joined;
  // Where the body is split into chunks is not fixed, so the test checks the joined text: its
  // size, its start and its end.
  for (const auto& item : items) {
    ASSERT_TRUE(std::holds_alternative<std::string>(item));
    joined += std::get<std::string>(item);
  }
  EXPECT_EQ(joined.size(), 3u * 1024 * 1024);
  EXPECT_TRUE(joined.starts_with(R"({"data":"aaa)"));
  EXPECT_TRUE(joined.ends_with(R"(aaa"})"));
}

TEST_F(TransportIntegration, StreamBrokenMidBodyEndsWithOneError) {
  auto t = transport(3);
  fake_->fail("GET", "/api/v1/auth/desktop/flows/x", CenterFault::cut(), 1);
  fake_->fail("POST", "/api/v1/auth/desktop/flows", CenterFault::cut(), 1);
  auto items = run_task(runtime_, transport_drain(t, url("/api/v1/auth/desktop/flows"),
                                                  json::Value{{"client", "kiv-mail"}},
                                                  std::numeric_limits<std::size_t>::max()));
  ASSERT_GE(items.size(), 2u);
  // An error may only stand last; everything before it must be text that had already arrived.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<std::string>(items[i]));
  }
  ASSERT_TRUE(std::holds_alternative<TransportError>(items.back()));
  EXPECT_EQ(std::get<TransportError>(items.back()).kind, Kind::network);
  // Not retried: the status was a success.
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/desktop/flows").size(), 1u);
}

TEST_F(TransportIntegration, DroppedReceiverStopsThePump) {
  auto t = transport(1);
  fake_->fail("POST", "/api/v1/auth/refresh", CenterFault::sized(12 * 1024 * 1024), 1);
  auto items =
      run_task(runtime_, transport_drain(t, url("/api/v1/auth/refresh"), json::Value::object(), 1));
  // Only the first chunk was taken, so most of the 12 MiB was still to come when the receiver was
  // dropped.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::string>(items[0]));
  // The next request on the same client goes through: nothing is stuck
  // behind the abandoned body.
  auto next = run_task(runtime_, t->get_request(url("/api/v1/auth/desktop/flows/none"), {}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().status, 404);
}

TEST_F(TransportIntegration, StreamErrorStatusCreatesNoChannel) {
  auto t = transport(1);
  auto items =
      run_task(runtime_, transport_drain(t, url("/api/v1/auth/me"), json::Value::object(), 10));
  // The error came from stream_request itself, before there was a receiver to read from.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<TransportError>(items[0]));
  EXPECT_EQ(std::get<TransportError>(items[0]).status, 404);  // POST /me is no route
}

}  // namespace
}  // namespace kiv::ai
