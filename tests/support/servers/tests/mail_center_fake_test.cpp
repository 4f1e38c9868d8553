// The mail-center fake answers in the desktop wire format and injects the
// faults that the client's tests rely on.
#include <httplib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::testing {
namespace {

using json::Value;

constexpr const char* kCenterSubject = "subject-1";
// desktop() spells this address out in encoded form, as team%40center.test, so the two have to
// change together.
constexpr const char* kCenterBox = "team@center.test";

// Builds the S256 challenge of PKCE: the SHA-256 of the verifier in URL-safe base64 without
// padding. The 32 digest bytes always give 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  auto digest = kiv::digest::sha256(verifier);
  return kiv::base64::encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      kiv::base64::Alphabet::url, kiv::base64::Padding::without);
}

// Gives each test its own running fake with one enabled mailbox, one disabled mailbox and a live
// token. Tests send real HTTP requests through client() and then look at the fake's state directly
// through fake_, so both the wire answers and their effects are checked.
class MailCenterFakeIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MailCenterFake::start();
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to dereference
    // an empty fake_.
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    // The box that is off belongs to the same subject, so a refusal for it comes from the flag and
    // not from a missing mailbox.
    fake_->set_mailboxes(kCenterSubject,
                         {{kCenterBox, "Team", true}, {"off@center.test", "Off", false}});
    token_ = fake_->issue_token(kCenterSubject);
  }

  // Builds a new client on each call and reads the port at that moment. The timeouts keep a fake
  // that hangs from blocking the whole run.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", fake_->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    c.set_url_encode(false);  // the paths here are encoded already
    return c;
  }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  // Puts the permitted mailbox first in the query and appends the rest after "&". Nothing is
  // encoded here, so the caller passes the query already encoded, and `rest` must not hold a "?"
  // of its own.
  static std::string desktop(std::string_view rest, std::string_view query = "") {
    std::string path = "/api/v1/mail/desktop" + std::string(rest) + "?mailbox=team%40center.test";
    if (!query.empty()) path += "&" + std::string(query);
    return path;
  }
  // Unwraps the "data" member of a 200 answer. Every other outcome becomes a plain string, so a
  // failed request shows up as a readable mismatch in the expectation; a lost connection and a
  // status other than 200 both read as "no answer".
  static Value data_of(const httplib::Result& result) {
    if (!result || result->status != 200) return "no answer";
    auto parsed = json::parse_strict(result->body);
    return parsed && parsed->is_object() && parsed->contains("data") ? (*parsed)["data"]
                                                                     : Value("not an envelope");
  }
  // Posts to a desktop path for the permitted mailbox and returns only the unwrapped data. Tests
  // that need the status of a refusal call the client themselves.
  Value post(std::string_view rest, const Value& body) {
    auto c = client();
    return data_of(c.Post(desktop(rest), bearer(), json::write_ordered(body), "application/json"));
  }

  // Stays empty until SetUp moves the started fake in, since starting can fail.
  std::optional<MailCenterFake> fake_;
  std::string token_;
};

TEST_F(MailCenterFakeIntegration, SignInStaysPendingUntilConfirmedAndChecksTheVerifier) {
  auto c = client();
  // PKCE allows verifiers of 43 to 128 characters, so 64 is well inside the range.
  const std::string verifier(64, 'a');
  // Five characters cannot be a SHA-256 challenge, which has 43, so the start is expected to be
  // refused.
  auto bad = c.Post("/api/v1/mail/desktop-auth/start",
                    json::write_ordered(Value{{"code_challenge", "short"}}), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  Value start =
      data_of(c.Post("/api/v1/mail/desktop-auth/start",
                     json::write_ordered(Value{{"code_challenge", pkce_challenge(verifier)}}),
                     "application/json"));
  ASSERT_TRUE(start.is_object()) << start.dump();
  const std::string flow = start["flow"];
  EXPECT_EQ(flow.size(), 32u);
  EXPECT_EQ(start["verification_url"], fake_->origin() + "/desktop/connect?flow=" + flow);
  ASSERT_TRUE(start["device_code"].is_string());
  ASSERT_TRUE(start["user_code"].is_string());

  // Flow and device code stay the same in each exchange, so the verifier and the state of the flow
  // are all that can change the answer.
  auto exchange = [&](const std::string& code_verifier) {
    Value body = {
        {"flow", flow}, {"device_code", start["device_code"]}, {"code_verifier", code_verifier}};
    return c.Post("/api/v1/mail/desktop-auth/exchange", json::write_ordered(body),
                  "application/json");
  };
  // Waiting for confirmation is a 200 with a status, not an error, and asking early does not use
  // up the flow: the same exchange succeeds further down.
  EXPECT_EQ(data_of(exchange(verifier)), (Value{{"status", "pending"}}));
  ASSERT_TRUE(fake_->confirm_latest(kCenterSubject));
  // The flow is confirmed by now, so only the verifier can cause this 400. The failed try leaves
  // the flow usable, as the next exchange shows.
  auto wrong = exchange(std::string(64, 'b'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  Value done = data_of(exchange(verifier));
  ASSERT_TRUE(done.is_object()) << done.dump();
  EXPECT_EQ(done["subject"], kCenterSubject);
  const std::string token = done["access_token"];
  EXPECT_TRUE(fake_->token_live(token));
  // A flow yields a token once; repeating the successful exchange is refused.
  auto again = exchange(verifier);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);

  // This path takes no mailbox parameter. It is called with the token just obtained, not with
  // token_, to prove that the new one works, and the list includes the disabled box.
  Value boxes =
      data_of(c.Get("/api/v1/mail/desktop/mailboxes", {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(boxes, Value::parse(R"([{"address":"team@center.test","name":"Team","enabled":true},
                                    {"address":"off@center.test","name":"Off","enabled":false}])"));
  // The sign-in calls above sent no Authorization header, and the record shows a missing header as
  // an empty string.
  for (const auto& r : fake_->requests()) {
    if (r.path.starts_with("/api/v1/mail/desktop-auth/")) {
      EXPECT_EQ(r.authorization, "");
    }
  }
}

TEST_F(MailCenterFakeIntegration, DesktopRequestsNeedALiveTokenAndAPermittedMailbox) {
  auto c = client();
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The rows run from no token and an unknown token (401), through no mailbox named (400), to a
  // disabled box and a box whose case differs (403). The mailbox match is therefore exact: TEAM is
  // not team. The last two rows pass both checks, so an unknown path gives 404 rather than an
  // earlier refusal.
  const std::vector<Case> cases = {
      {desktop("/messages"), {}, 401},
      {desktop("/messages"), {{"Authorization", "Bearer stale"}}, 401},
      {"/api/v1/mail/desktop/messages", bearer(), 400},
      {"/api/v1/mail/desktop/messages?mailbox=off%40center.test", bearer(), 403},
      {"/api/v1/mail/desktop/messages?mailbox=TEAM%40center.test", bearer(), 403},
      {desktop("/messages"), bearer(), 200},
      {desktop("/nothing"), bearer(), 404},
  };
  for (const auto& k : cases) {
    auto answer = c.Get(k.path, k.headers);
    ASSERT_TRUE(answer) << k.path;
    EXPECT_EQ(answer->status, k.status) << k.path;
  }
  // Logging out needs the token but no mailbox, and it ends that token: the request after it
  // repeats one that gave 200 in the table and now gets 401.
  auto logout = c.Post("/api/v1/mail/desktop/logout", bearer(), "", "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_FALSE(fake_->token_live(token_));
  auto after = c.Get(desktop("/messages"), bearer());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

TEST_F(MailCenterFakeIntegration, MessagesPageByFolderAndChangeAsTheClientAsks) {
  // No folder or read flag is set on the first two messages; the checks below rely on the
  // defaults, inbox and unread.
  const std::string older = fake_->add_message({.mailbox = kCenterBox,
                                                .subject = "Older",
                                                .sender = "a@x.test",
                                                .received_at = "2026-01-01T10:00:00+00:00",
                                                .text_body = "first words"});
  // The length is given because the content holds a zero byte: 4 characters, the zero and 5 more
  // make 10. Built without it, the string would end after "%PDF".
  const std::string newer = fake_->add_message(
      {.mailbox = kCenterBox,
       .subject = "Newer",
       .sender = "b@x.test",
       .received_at = "2026-01-02T10:00:00+00:00",
       .attachments = {{"report.pdf", "application/pdf", std::string("%PDF\0bytes", 10)}}});
  // This message and the next must stay out of the inbox totals, one because of its folder and the
  // other because of its mailbox.
  fake_->add_message({.mailbox = kCenterBox, .folder = "trash", .subject = "Gone"});
  fake_->add_message({.mailbox = "other@center.test", .subject = "Not ours"});
  auto c = client();

  // The total counts all matches while the items hold just one page: 2 and 1 here. The newest
  // message comes first.
  Value page = data_of(c.Get(desktop("/messages", "folder=inbox&page=1&page_size=1"), bearer()));
  ASSERT_TRUE(page.is_object()) << page.dump();
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], newer);
  EXPECT_EQ(page["items"][0]["mailbox"], kCenterBox);
  EXPECT_EQ(page["items"][0]["is_read"], false);
  // No folder is named this time, and with one item per page the second page holds the older
  // message.
  Value second = data_of(c.Get(desktop("/messages", "page=2&page_size=1"), bearer()));
  EXPECT_EQ(second["items"][0]["id"], older);
  // The plus decodes to a space and the search ignores case, so FIRST+words finds "first words" in
  // the body of the older message.
  Value found = data_of(c.Get(desktop("/messages", "q=FIRST+words"), bearer()));
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["id"], older);
  EXPECT_EQ(data_of(c.Get(desktop("/messages", "folder=trash"), bearer()))["total"], 1);

  // Message ids are looked up without regard to case, and the answer carries the id as first
  // issued. The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = newer;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Value detail = data_of(c.Get(desktop("/messages/" + upper), bearer()));
  EXPECT_EQ(detail["message"]["id"], newer);
  EXPECT_EQ(detail["attachments"][0]["filename"], "report.pdf");
  auto bytes = c.Get(desktop("/messages/" + newer + "/attachments/0"), bearer());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, std::string("%PDF\0bytes", 10));
  EXPECT_EQ(bytes->get_header_value("Content-Type"), "application/pdf");
  // Attachments are numbered from 0, so index 1 is one past the only file.
  auto missing = c.Get(desktop("/messages/" + newer + "/attachments/1"), bearer());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  EXPECT_EQ(data_of(c.Get(desktop("/unread-counts"), bearer()))["inbox"], 2);
  // Reading one message here leaves a single unread one in the inbox, which the mark_read count
  // below depends on.
  auto patched = c.Patch(desktop("/messages/" + newer), bearer(),
                         json::write_ordered(Value{{"is_read", true}}), "application/json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200);
  EXPECT_EQ(fake_->message(newer)["message"]["is_read"], true);
  // mark_read must name the mailbox in its body as well.
  auto unnamed = c.Post(desktop("/message-actions"), bearer(),
                        json::write_ordered(Value{{"action", "mark_read"}, {"folder", "inbox"}}),
                        "application/json");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->status, 400);
  // The count covers only messages that changed: the inbox holds two, but the newer was already
  // read, so the answer is 1.
  EXPECT_EQ(post("/message-actions",
                 {{"action", "mark_read"}, {"folder", "inbox"}, {"mailbox", kCenterBox}}),
            (Value{{"updated", 1}}));
  EXPECT_EQ(post("/message-actions", {{"action", "trash"}, {"ids", {older}}}),
            (Value{{"updated", 1}}));
  // Trashing moves the message to another folder; it can still be fetched by its id.
  EXPECT_EQ(fake_->message(older)["message"]["folder"], "trash");
}

TEST_F(MailCenterFakeIntegration, OutboundDraftsAndSendsFollowTheirRevisions) {
  const std::string id = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11";
  // A first save names the revision "new" and carries its attachment inline as base64. Later saves
  // must name the revision they replace.
  Value draft = {{"id", id},
                 {"request_id", "11111111-1111-4111-8111-111111111111"},
                 {"mailbox", kCenterBox},
                 {"mode", "new"},
                 {"to", {"x@y.test"}},
                 {"cc", Value::array()},
                 {"subject", "Hi"},
                 {"text", "Body"},
                 {"attachments",
                  {{{"filename", "a.txt"},
                    {"content_type", "text/plain"},
                    {"content", kiv::base64::encode("hello")}}}},
                 {"revision", "new"},
                 {"send", false}};
  Value saved = post("/outbound", draft);
  // The request id of an accepted save becomes the item's revision.
  EXPECT_EQ(saved["revision"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(saved["queued"], false);
  // A replay of the same request changes nothing and answers the same.
  EXPECT_EQ(post("/outbound", draft), saved);

  // The request id is fresh, so this is no replay, but it still claims "new" for an item that
  // already has a revision. That is the conflict.
  Value stale = draft;
  stale["request_id"] = "22222222-2222-4222-8222-222222222222";
  auto c = client();
  auto conflict =
      c.Post(desktop("/outbound"), bearer(), json::write_ordered(stale), "application/json");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);

  // Keeps the second request id and names the current revision, so the request that just met a
  // conflict is now accepted.
  Value send = stale;
  send["revision"] = saved["revision"];
  send["send"] = true;
  // An attachment the fake already holds is named by its token instead of being uploaded again.
  // Fetching the file below still gives "hello", so the content is carried over to the sent item.
  const std::string token = fake_->outbound(kCenterBox)[0]["compose"]["attachments"][0]["token"];
  send["attachments"] = {{{"token", token}}};
  Value queued = post("/outbound", send);
  EXPECT_EQ(queued["queued"], true);
  EXPECT_EQ(queued["id"], id);

  Value sent = data_of(c.Get(desktop("/outbound", "page=1&status=sent"), bearer()));
  ASSERT_EQ(sent["items"].size(), 1u);
  // The revision has moved on to the request id of the send.
  EXPECT_EQ(sent["items"][0]["compose"]["revision"], "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(sent["items"][0]["payload"]["to"], Value({"x@y.test"}));
  EXPECT_EQ(sent["has_more"], false);
  auto file = c.Get(desktop("/outbound", "id=" + id + "&attachment=0"), bearer());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "hello");
  EXPECT_EQ(post("/outbound-actions", {{"action", "trash_outbound"}, {"ids", {id}}}),
            (Value{{"updated", 1}}));
  EXPECT_EQ(data_of(c.Get(desktop("/outbound", "trash=true"), bearer()))["items"].size(), 1u);
  // The four are the save, its replay, the conflict and the send: replays and refusals are
  // recorded too. The trash action went to a different path.
  EXPECT_EQ(fake_->requests("POST", "/api/v1/mail/desktop/outbound").size(), 4u);
}

TEST_F(MailCenterFakeIntegration, FaultsReplaceTheAnswer) {
  // Faults are matched on the path alone, so the rule applies although the requests carry a
  // mailbox query.
  const std::string path = "/api/v1/mail/desktop/unread-counts";
  auto c = client();
  for (int status : {401, 403, 404, 409, 500}) {
    // Each fault is used up by one request, so every pass has to set its own.
    fake_->fail("GET", path, CenterFault::answer(status));
    auto answer = c.Get(desktop("/unread-counts"), bearer());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
  }
  // httplib does not follow redirects unless told to, so the test sees the 302 and its Location.
  fake_->fail("GET", path, CenterFault::answer(302));
  auto moved = c.Get(desktop("/unread-counts"), bearer());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), fake_->origin() + "/redirected");
  // The redirect fault is spent, so the real answer is back.
  auto normal = c.Get(desktop("/unread-counts"), bearer());
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 200);

  // The body is exactly as long as asked and still valid JSON, so a client's size limit can be
  // tested apart from its parsing.
  fake_->fail("GET", path, CenterFault::sized(1000));
  auto sized = c.Get(desktop("/unread-counts"), bearer());
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body.size(), 1000u);
  EXPECT_TRUE(json::parse_strict(sized->body));

  // A body that ends early makes httplib report an error, so the result is empty rather than a
  // shortened answer.
  fake_->fail("GET", path, CenterFault::cut());
  EXPECT_FALSE(c.Get(desktop("/unread-counts"), bearer()));
}

TEST_F(MailCenterFakeIntegration, ADroppedPostWasStillCarriedOut) {
  // The connection drops only after the work is done. The client cannot tell this from a request
  // that was never handled, so the test looks at the fake's own items and record.
  fake_->fail("POST", "/api/v1/mail/desktop/outbound", CenterFault::dropped());
  Value body = {{"id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
                {"request_id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
                {"mailbox", kCenterBox},
                {"revision", "new"},
                {"send", true}};
  auto c = client();
  auto answer =
      c.Post(desktop("/outbound"), bearer(), json::write_ordered(body), "application/json");
  EXPECT_FALSE(answer);
  auto items = fake_->outbound(kCenterBox);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "sent");
  auto recorded = fake_->requests("POST", "/api/v1/mail/desktop/outbound");
  // One record means the request was not sent a second time behind the test's back.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].json_body()["request_id"], "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(recorded[0].authorization, "Bearer " + token_);
}

TEST_F(MailCenterFakeIntegration, RecordsTheQueryAsSentAndRestartsOnItsPort) {
  auto c = client();
  // Holds both escapes that matter: decoded, the plus becomes a space and %26 an ampersand that
  // does not split the query. The record keeps the raw text, the decoded value and the order of
  // the parameters.
  ASSERT_TRUE(c.Get(desktop("/messages", "page=1") + "&q=a+b%26c", bearer()));
  auto recorded = fake_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].raw_query, "mailbox=team%40center.test&page=1&q=a+b%26c");
  EXPECT_EQ(recorded[0].query_value("q"), "a b&c");
  EXPECT_EQ(recorded[0].query[0].first, "mailbox");

  const uint16_t port = fake_->port();
  fake_->stop();
  // A new client is needed to try a fresh connection. It asks the stopped fake for its port, so
  // port() has to keep its value after stop().
  EXPECT_FALSE(client().Get(desktop("/messages"), bearer()));
  ASSERT_TRUE(fake_->restart());
  EXPECT_EQ(fake_->port(), port);
  auto back = client().Get(desktop("/messages"), bearer());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);  // the token outlived the restart
}

TEST_F(MailCenterFakeIntegration, TheJsonControlDrivesTheSameFake) {
  // No sign-in was started in this test, so there is nothing to confirm, and that is reported as
  // false rather than as an error.
  EXPECT_TRUE(control_mail_center(*fake_, {{"confirm", {{"subject", "s"}}}})["confirmed"] == false);
  // The control takes isRead, while the message itself is answered with is_read.
  Value seeded = control_mail_center(
      *fake_, {{"message", {{"mailbox", kCenterBox}, {"subject", "From Node"}, {"isRead", true}}}});
  ASSERT_TRUE(seeded["id"].is_string()) << seeded.dump();
  EXPECT_EQ(fake_->message(seeded["id"])["message"]["is_read"], true);
  // A command with nothing to report gives an empty object; an unknown one, as below, gives an
  // "error" member.
  EXPECT_EQ(
      control_mail_center(*fake_, {{"fail", {{"method", "GET"}, {"path", "/x"}, {"status", 500}}}}),
      Value::object());
  EXPECT_TRUE(control_mail_center(*fake_, {{"bogus", true}}).contains("error"));
}

}  // namespace
}  // namespace kiv::testing
