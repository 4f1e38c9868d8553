/*
 * Follows a mail-center request from the allow list, through the HTTP call and the cache of GET
 * answers, to the activity report of the command on top. CenterRequestPath starts a loopback
 * server and stores connections, tokens and accounts that all carry its origin; a test scripts the
 * answers it needs. It then sends through center_send_request or center_request and checks the
 * result against the requests the server saw, the stored settings and the blocked flags. The
 * server has to run before anything is stored, because its origin is part of the stored data.
 */
#include "app/center/api.h"

#include <gtest/gtest.h>

#include "app/center/auth.h"
#include "app/center/transport.h"
#include "app/commands/center.h"
#include "app/tests/center/center_harness.h"

namespace kiv::center {
namespace {

using testing::CenterStateTest;
using testing::LoopbackHttp;
using testing::request_from;
using testing::ScopedCenterOrigin;

TEST(CenterAllowList, Requests) {
  // Upper-case hex digits on purpose: they are accepted, and so is the lower-case form without
  // hyphens in the table.
  const std::string id = "0D0E9C2A-6A8B-4B1C-9D3E-1F2A3B4C5D6E";
  // The query comes last with a default, so a row gives one only when it is the point of the case.
  struct AllowCase {
    std::string method;
    std::string path;
    bool allowed;
    std::string query = "{}";
  };
  // An id may be hyphenated, without hyphens, in braces or behind a lower-case "urn:uuid:". An
  // attachment index has to fit 32 unsigned bits: 4294967295 passes, 4294967296 and -1 do not, and
  // a leading plus is accepted. Parameters belong in the query object, never in the path. Its keys
  // are limited to known names in exact case: "Page" fails on an otherwise allowed POST, and
  // "mailbox" fails because the sender fills that in from the account.
  const std::vector<AllowCase> cases = {
      {"GET", "/messages", true},
      {"GET", "/outbound", true},
      {"GET", "/unread-counts", true},
      {"GET", "/messages/" + id, true},
      {"GET", "/messages/0d0e9c2a6a8b4b1c9d3e1f2a3b4c5d6e", true},
      {"GET", "/messages/{" + id + "}", true},
      {"GET", "/messages/urn:uuid:" + id, true},
      {"GET", "/messages/URN:UUID:" + id, false},
      {"GET", "/messages/" + id.substr(1), false},
      {"GET", "/messages/" + id + "/", false},
      {"GET", "messages/" + id, false},
      {"GET", "/messages/", false},
      {"GET", "/messages/" + id + "/attachments/0", true},
      {"GET", "/messages/" + id + "/attachments/+7", true},
      {"GET", "/messages/" + id + "/attachments/4294967295", true},
      {"GET", "/messages/" + id + "/attachments/4294967296", false},
      {"GET", "/messages/" + id + "/attachments/-1", false},
      {"GET", "/messages/" + id + "/attachments/", false},
      {"GET", "/messages/" + id + "/attachments/1/x", false},
      {"GET", "/messages/" + id + "/files/1", false},
      {"GET", "/outbound/" + id, false},
      {"GET", "/messages?page=1", false},
      {"GET", "/messages/", false},
      {"POST", "/outbound", true},
      {"POST", "/message-actions", true},
      {"POST", "/outbound-actions", true},
      {"POST", "/messages", false},
      {"POST", "/outbound/", false},
      {"PATCH", "/messages/" + id, true},
      {"PATCH", "/outbound", false},
      {"PATCH", "/messages/" + id + "/attachments/1", false},
      {"GET", "/messages", true,
       R"({"q":"","id":"","page":"","trash":"","folder":"","status":"","thread":"","is_read":"","page_size":"","attachment":""})"},
      {"GET", "/messages", false, R"({"mailbox":"a@x"})"},
      {"POST", "/outbound", false, R"({"Page":"1"})"},
  };
  for (const auto& c : cases) {
    // The parts are pasted into the JSON text unescaped, so a case must not contain quotes or
    // backslashes in its path.
    auto request = request_from(R"({"method":")" + c.method + R"(","path":")" + c.path +
                                R"(","query":)" + c.query + "}");
    auto valid = validate_center_request(request);
    EXPECT_EQ(valid.has_value(), c.allowed) << c.method << " " << c.path << " " << c.query;
    if (!valid) {
      EXPECT_EQ(valid.error(), center_error(CenterCode::invalid_argument));
    }
  }
}

// A mail center on 127.0.0.1: the mailbox list of connection "c1" (token
// "tok-1") and scripted answers below "/api/v1/mail/desktop".
class CenterRequestPath : public CenterStateTest {
 protected:
  // The defaults are the answer for each path without a script: status 200 and a small object
  // under "data".
  struct Scripted {
    int status = 200;
    std::string body = R"({"data":{"ok":true}})";
  };

  // The order matters: the base state first, then the server, whose origin is known only once it
  // runs, and then the settings, vault entries and accounts that contain this origin.
  void SetUp() override {
    CenterStateTest::SetUp();
    start_server();
    origin_.emplace(server_->origin());
    const std::string origin = server_->origin();
    put_setting("mail-center:connection:c1",
                R"({"id":"c1","origin":")" + origin + R"(","subject":"sub-1"})");
    put_setting("mail-center:connection:c2",
                R"({"id":"c2","origin":")" + origin + R"(","subject":"sub-2"})");
    // The vault key is built from origin and connection id. Both connections get the same token
    // because the server accepts only that one, so any difference between them in a test comes
    // from the connection itself.
    ASSERT_TRUE(vault().set(std::string(testing::kCenterTestService),
                            "mail-center:" + origin + ":c1", "tok-1"));
    ASSERT_TRUE(vault().set(std::string(testing::kCenterTestService),
                            "mail-center:" + origin + ":c2", "tok-1"));
    // a_ and b_ share connection "c1" and c_ is alone on "c2", which lets tests see how far a
    // block reaches. The plus in the first address is there to check the URL encoding.
    a_ = Account{"acc-a", "c1", origin, "sub-1", "a+1@x", "A", false, false};
    b_ = Account{"acc-b", "c1", origin, "sub-1", "b@x", "B", false, false};
    c_ = Account{"acc-c", "c2", origin, "sub-2", "c@x", "C", false, false};
    ASSERT_TRUE(center_store_accounts(state(), {a_, b_, c_}));
  }
  // Undoes SetUp in reverse. The server must stop while this object is whole, since its handler
  // uses the mutex, the script and the mailbox list.
  void TearDown() override {
    origin_.reset();
    server_.reset();
    CenterStateTest::TearDown();
  }

  void start_server(int port = 0) {
    (void)port;
    server_.emplace([this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test may be changing the script.
      std::lock_guard lock(mutex_);
      // Checked before any script, so a wrong or missing token gives 401 on each path.
      if (req.get_header_value("Authorization") != "Bearer tok-1") {
        res.status = 401;
        return;
      }
      if (req.path == "/api/v1/mail/desktop/mailboxes") {
        res.set_content(mailboxes_, "application/json");
        return;
      }
      // The key is method, space and full path, for example "GET /api/v1/mail/desktop/outbound".
      // The query is not part of it.
      auto found = script_.find(req.method + " " + req.path);
      const Scripted answer = found == script_.end() ? Scripted{} : found->second;
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
  }

  // Takes effect from the next request on and replaces an earlier answer for the same key.
  void script(const std::string& method_and_path, Scripted answer) {
    std::lock_guard lock(mutex_);
    script_[method_and_path] = std::move(answer);
  }

  std::expected<Cached, app::AppError> send(const std::string& account, std::string_view request) {
    return run(center_send_request(state(), center_, account, request_from(request)));
  }
  // Leaves out the lookups of the mailbox list, so positions count mail requests only. Requests
  // pile up over the whole test: a later call returns the earlier ones again, in front.
  std::vector<testing::SeenRequest> mail_requests() {
    std::vector<testing::SeenRequest> out;
    for (auto& seen : server_->seen()) {
      if (seen.path != "/api/v1/mail/desktop/mailboxes") out.push_back(std::move(seen));
    }
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, Scripted> script_;
  // "c@x" is listed but not enabled, so requests for c_ are denied although its token is accepted.
  std::string mailboxes_ = R"({"data":[{"address":"a+1@x","name":"A","enabled":true},)"
                           R"({"address":"b@x","name":"B","enabled":true},)"
                           R"({"address":"c@x","name":"C","enabled":false}]})";
  std::optional<LoopbackHttp> server_;
  std::optional<ScopedCenterOrigin> origin_;
  Account a_, b_, c_;
};

TEST_F(CenterRequestPath, ShapesTheHttpRequest) {
  auto live = send("acc-a",
                   R"({"method":"GET","path":"/messages","query":{"page":"1","folder":"in box"}})");
  ASSERT_TRUE(live) << live.error().code;
  EXPECT_FALSE(live->offline);
  EXPECT_EQ(live->data, json::Value::parse(R"({"ok":true})"));
  EXPECT_TRUE(live->cachedAt.ends_with("+00:00"));
  auto seen = mail_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/mail/desktop/messages");
  // The parameters are sorted by name, whatever order the caller used, and the mailbox is added
  // from the account. The plus has to become %2B, since a bare plus in a query is often read as a
  // space.
  EXPECT_EQ(seen[0].query, "folder=in%20box&mailbox=a%2B1%40x&page=1");
  EXPECT_EQ(seen[0].body, "");
  // The answer is cached as received.
  auto key = center_cache_key(
      "acc-a",
      request_from(
          R"({"method":"GET","path":"/messages","query":{"folder":"in box","page":"1"}})"));
  // The key is computed with folder before page, while the request had page first, so finding the
  // entry shows that the order does not matter. The entry equals the live answer, cachedAt
  // included.
  EXPECT_EQ(center_cache_get(state(), key.value()).value(), live.value());

  // The mailbox in this body is not the account's own; the first body check below shows it
  // replaced by the account's address.
  ASSERT_TRUE(send(
      "acc-a",
      R"({"method":"POST","path":"/message-actions","body":{"action":"mark_read","mailbox":"evil@x"}})"));
  ASSERT_TRUE(
      send("acc-a",
           R"({"method":"POST","path":"/message-actions","body":{"action":"trash","ids":[]}})"));
  ASSERT_TRUE(send("acc-a", R"({"method":"POST","path":"/outbound","body":{"send":true}})"));
  ASSERT_TRUE(send("acc-a", R"({"method":"POST","path":"/outbound"})"));
  // A body that is not an object is refused before sending, so it adds nothing to the count below.
  EXPECT_EQ(send("acc-a", R"({"method":"POST","path":"/outbound","body":[1]})").error(),
            center_error(CenterCode::invalid_argument));
  seen = mail_requests();
  // One GET from above plus the four accepted POSTs.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].body, R"({"action":"mark_read","mailbox":"a+1@x"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // Unlike mark_read, the trash action goes out as given, without a mailbox added.
  EXPECT_EQ(seen[2].body, R"({"action":"trash","ids":[]})");
  EXPECT_EQ(seen[3].body, R"({"send":true,"mailbox":"a+1@x"})");
  // A missing body stays empty; none is made up just to carry the mailbox.
  EXPECT_EQ(seen[4].body, "");
  EXPECT_EQ(seen[4].method, "POST");
  // Only GET answers are stored.
  std::size_t entries = 0;
  for (const auto& [k, v] : settings()) entries += k.starts_with("mail-center:data:acc-a:cache:");
  // The one entry is from the GET at the start; the four POSTs stored nothing.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CenterRequestPath, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/messages","query":{"mailbox":"x"}})").error(),
            center_error(CenterCode::invalid_argument));
  EXPECT_EQ(send("nobody", R"({"method":"GET","path":"/messages"})").error(),
            center_error(CenterCode::not_found));
  Account disabled = a_;
  disabled.disabled = true;
  ASSERT_TRUE(center_store_accounts(state(), {disabled, b_, c_}));
  // For sending, a disabled account is an invalid argument, whereas a blocked one gives
  // auth_required.
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/messages"})").error(),
            center_error(CenterCode::invalid_argument));
  // Looks at the full list of requests, so not even the mailbox list was asked for.
  EXPECT_TRUE(server_->seen().empty());
  // acc-b shares the connection of acc-a, so it would show a block caused by these refusals.
  EXPECT_FALSE(center_find_account(state(), "acc-b").value().blocked);
}

TEST_F(CenterRequestPath, RefusedConnectionsBlockTheirAccounts) {
  script("GET /api/v1/mail/desktop/unread-counts", {401, R"({"data":1})"});
  // Planted so that the test can see whose cached data is removed with the block.
  put_setting("mail-center:data:acc-b:cache:x", "{}");
  put_setting("mail-center:data:acc-c:cache:x", "{}");
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/unread-counts"})").error(),
            center_error(CenterCode::auth_required));
  // One 401 blocks both accounts on "c1" and drops their data. acc-c keeps both its access and its
  // cache, although it has the same origin and token, because it is on "c2".
  EXPECT_TRUE(center_find_account(state(), "acc-a").value().blocked);
  EXPECT_TRUE(center_find_account(state(), "acc-b").value().blocked);
  EXPECT_FALSE(center_find_account(state(), "acc-c").value().blocked);
  EXPECT_FALSE(setting("mail-center:data:acc-b:cache:x"));
  EXPECT_TRUE(setting("mail-center:data:acc-c:cache:x"));
  // A blocked account is turned away locally, so the number of requests must not grow, lookups of
  // the mailbox list included.
  const std::size_t sent = server_->seen().size();
  EXPECT_EQ(send("acc-b", R"({"method":"GET","path":"/messages"})").error(),
            center_error(CenterCode::auth_required));
  EXPECT_EQ(server_->seen().size(), sent);

  // A mailbox the mail center no longer enables: access denied, blocked.
  EXPECT_EQ(send("acc-c", R"({"method":"GET","path":"/messages"})").error(),
            center_error(CenterCode::access_denied));
  EXPECT_TRUE(center_find_account(state(), "acc-c").value().blocked);
}

TEST_F(CenterRequestPath, OtherStatusesPassThrough) {
  script("GET /api/v1/mail/desktop/outbound", {409, "{}"});
  // Status 200, but without the "data" member an answer has to have, hence a protocol error.
  script("GET /api/v1/mail/desktop/unread-counts", {200, R"({"items":[]})"});
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/outbound"})").error(),
            center_error(CenterCode::conflict));
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/unread-counts"})").error(),
            center_error(CenterCode::protocol));
  // Neither a conflict nor a malformed answer says anything about access, so the account stays
  // open.
  EXPECT_FALSE(center_find_account(state(), "acc-a").value().blocked);
}

TEST_F(CenterRequestPath, OfflineAnswersComeFromTheCache) {
  script("GET /api/v1/mail/desktop/unread-counts", {200, R"({"data":{"inbox":3}})"});
  // This live answer fills the cache that the offline request below is served from.
  auto live = send("acc-a", R"({"method":"GET","path":"/unread-counts"})");
  ASSERT_TRUE(live);
  origin_.reset();
  server_.reset();
  origin_.emplace(a_.origin);  // the origin stays; nothing listens there now
  auto offline = send("acc-a", R"({"method":"GET","path":"/unread-counts"})");
  ASSERT_TRUE(offline) << offline.error().code;
  EXPECT_TRUE(offline->offline);
  EXPECT_EQ(offline->data, live->data);
  // The time is that of the live answer, so a reader can tell how old the offline data is.
  EXPECT_EQ(offline->cachedAt, live->cachedAt);
  // Nothing was ever cached for this path, so the network error comes through.
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/outbound"})").error(),
            center_error(CenterCode::network));
  const auto before = settings();
  EXPECT_EQ(send("acc-a", R"({"method":"POST","path":"/outbound","body":{"send":true}})").error(),
            center_error(CenterCode::network));
  // A change is neither answered from the cache nor kept for later: the settings are the same as
  // before.
  EXPECT_EQ(settings(), before);
}

TEST_F(CenterRequestPath, AnAcceptedChangeAnswersEvenWhenItsCacheUpdateFails) {
  // An entry of this account that cannot be parsed makes the cache update after the POST fail.
  put_setting("mail-center:data:acc-a:cache:broken", "not json");
  auto sent = send("acc-a", R"({"method":"POST","path":"/outbound","body":{"send":true}})");
  // The server has already accepted the change. Reporting an error here would invite the caller to
  // send the same mail a second time.
  ASSERT_TRUE(sent) << sent.error().code;
  EXPECT_FALSE(sent->offline);
  // The failed update must not lead to a second sending either.
  EXPECT_EQ(mail_requests().size(), 1u);
  // A poisoned store lock is STORAGE.
  state().store.poison();
  EXPECT_EQ(send("acc-a", R"({"method":"GET","path":"/messages"})").error(),
            center_error(CenterCode::storage));
}

}  // namespace
}  // namespace kiv::center

namespace kiv::center {
namespace {

TEST(CenterRelay, WhichRequestsReportActivity) {
  const std::string id = "0d0e9c2a-6a8b-4b1c-9d3e-1f2a3b4c5d6e";
  struct ReportCase {
    std::string request;
    bool offline;
    bool reports;
  };
  // Opening a single message counts, also when it came from the cache, while lists and attachments
  // do not. Sending counts only online and only when "send" is the boolean true: the string "true"
  // and the number 1 are not enough. The path must be exactly "/outbound", so "/outbound-actions"
  // with the same body does not count.
  const std::vector<ReportCase> cases = {
      {R"({"method":"GET","path":"/messages/)" + id + R"("})", false, true},
      {R"({"method":"GET","path":"/messages/)" + id + R"("})", true, true},
      {R"({"method":"GET","path":"/messages/0D0E9C2A6A8B4B1C9D3E1F2A3B4C5D6E"})", false, true},
      {R"({"method":"GET","path":"/messages/"})", false, false},
      {R"({"method":"GET","path":"/messages/)" + id + R"(/attachments/1"})", false, false},
      {R"({"method":"GET","path":"/messages/)" + id.substr(1) + R"("})", false, false},
      {R"({"method":"GET","path":"/messages"})", false, false},
      {R"({"method":"POST","path":"/outbound","body":{"send":true}})", false, true},
      {R"({"method":"POST","path":"/outbound","body":{"send":true}})", true, false},
      {R"({"method":"POST","path":"/outbound","body":{"send":false}})", false, false},
      {R"({"method":"POST","path":"/outbound","body":{}})", false, false},
      {R"({"method":"POST","path":"/outbound","body":{"send":"true"}})", false, false},
      {R"({"method":"POST","path":"/outbound","body":{"send":1}})", false, false},
      {R"({"method":"POST","path":"/outbound"})", false, false},
      {R"({"method":"POST","path":"/outbound-actions","body":{"send":true}})", false, false},
      {R"({"method":"POST","path":"/outbound/x","body":{"send":true}})", false, false},
      {R"({"method":"PATCH","path":"/messages/)" + id + R"(","body":{"is_read":true}})", false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(center_request_reports_activity(request_from(c.request), c.offline), c.reports)
        << c.request << (c.offline ? " offline" : "");
  }
}

// Counts the product-activity reports it is asked for.
class CountingHooks : public ai::AiHooks {
 public:
  void report_product_activity(std::string_view channel, std::string_view platform,
                               std::string_view version) override {
    std::lock_guard lock(mutex);
    // Joined in the order channel, platform, version, so one string comparison covers all three.
    reports.push_back(std::string(channel) + "/" + std::string(platform) + "/" +
                      std::string(version));
  }
  std::mutex mutex;
  std::vector<std::string> reports;
};

// Stands in for the application: events are dropped and opening a URL reports success without
// doing anything.
class SilentHandle : public app::AppHandle {
 public:
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

TEST_F(CenterRequestPath, TheCommandReportsMessagesAndSendsOnly) {
  auto hooks = std::make_shared<CountingHooks>();
  // Installed before the first command, so that no report is missed.
  state().ai_hooks = hooks;
  SilentHandle handle;
  const std::string id = "0d0e9c2a-6a8b-4b1c-9d3e-1f2a3b4c5d6e";
  // Goes through center_request, the layer above center_send_request that wraps the answer in an
  // envelope and makes the report.
  auto command = [&](std::string_view request) {
    return run(center_request(handle, state(), center_, "acc-a", request_from(request)));
  };
  app::Envelope opened = command(R"({"method":"GET","path":"/messages/)" + id + R"("})");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.data()["offline"], false);
  EXPECT_EQ(opened.data()["data"], json::Value::parse(R"({"ok":true})"));
  EXPECT_EQ(hooks->reports, (std::vector<std::string>{"stable/linux/0.3.0"}));
  ASSERT_TRUE(
      command(R"({"method":"PATCH","path":"/messages/)" + id + R"(","body":{"is_read":true}})")
          .ok());
  ASSERT_TRUE(command(R"({"method":"GET","path":"/messages"})").ok());
  // Still the one report from opening the message: neither the PATCH nor the list added to it.
  EXPECT_EQ(hooks->reports.size(), 1u);
  ASSERT_TRUE(command(R"({"method":"POST","path":"/outbound","body":{"send":true}})").ok());
  EXPECT_EQ(hooks->reports.size(), 2u);
  // The same message was opened and cached above, but a server that answers with 500 is not
  // offline. The error is returned instead of the cached copy.
  script("GET /api/v1/mail/desktop/messages/" + id, {500, "{}"});
  app::Envelope failed = command(R"({"method":"GET","path":"/messages/)" + id + R"("})");
  EXPECT_EQ(failed.error(), center_error(CenterCode::unavailable));
  // A failed opening is not reported, although the same request was when it succeeded.
  EXPECT_EQ(hooks->reports.size(), 2u);
}

}  // namespace
}  // namespace kiv::center
