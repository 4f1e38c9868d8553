// The mail-center commands through kiv-invoke against the mail-center fake:
// sign-in, reading, a change, offline answers from the cache, and a restart
// on the same store.
#include <gtest/gtest.h>

#include <string>

#include "app/center/cache.h"
#include "app/center/center_request.h"
#include "base/json_value.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace {

using kiv::json::Value;

// Carries one signed-in mailbox through a single long scenario in which each stage uses what the
// one before left behind. The flow id drives the sign-in polls, the connection id that comes out
// of them names the stored token and connection, and the account row written with that id serves
// every later request. The fake is both server and witness: its request log shows what was sent,
// and stopping it forces answers from the cache. The online reads and the change must therefore
// come before the stop.
class CenterInvokeIntegration : public kiv::testing::CenterInvokeFixture {};

TEST_F(CenterInvokeIntegration, SignInReadChangeOfflineAndRestart) {
  // The older of the two messages in this mailbox, so it is expected at index 1 of the page, after
  // "Lunch". Its body holds "Numbers", which the offline search for "NUMBERS" has to find.
  const std::string first = fake_->add_message({.mailbox = "a@center.test",
                                                .subject = "Quarterly report",
                                                .sender = "boss@corp.test",
                                                .received_at = "2026-03-01T10:00:00+00:00",
                                                .text_body = "Numbers are in the attachment"});
  fake_->add_message({.mailbox = "a@center.test",
                      .subject = "Lunch",
                      .sender = "friend@corp.test",
                      .received_at = "2026-03-02T10:00:00+00:00"});
  fake_->add_message({.mailbox = "b@center.test", .subject = "Other mailbox"});

  auto s = start();
  Value accounts = s->resolve("center_accounts", Value::object());
  ASSERT_EQ(accounts["data"]["origin"], fake_->origin()) << accounts.dump();

  // Sign-in: pending until the user confirms, then the connection.
  Value started = s->resolve("center_auth_start", Value{{"origin", fake_->origin()}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string flow = started["data"]["flow"];
  EXPECT_EQ(started["data"]["verificationUrl"], fake_->origin() + "/desktop/connect?flow=" + flow);
  EXPECT_TRUE(started["data"]["userCode"].is_string());
  // A pending poll does not use up the flow, since the same id is polled again after the
  // confirmation.
  EXPECT_EQ(s->resolve("center_auth_poll", Value{{"flow", flow}}),
            Value::parse(R"({"ok":true,"data":{"status":"pending"}})"));
  ASSERT_TRUE(fake_->confirm(flow, "sub-1"));
  Value done = s->resolve("center_auth_poll", Value{{"flow", flow}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["data"]["status"], "authorized");
  EXPECT_EQ(done["data"]["mailboxes"],
            Value::parse(R"([{"address":"a@center.test","name":"Alice","enabled":true},)"
                         R"({"address":"b@center.test","name":"Bob","enabled":true}])"));
  const Value connection = done["data"]["connection"];
  const std::string connection_id = connection["id"];
  EXPECT_EQ(connection["origin"], fake_->origin());
  EXPECT_EQ(connection["subject"], "sub-1");
  // A flow yields its connection once; polling it again after "authorized" is an error, not a
  // second connection.
  EXPECT_EQ(s->resolve("center_auth_poll", Value{{"flow", flow}})["error"]["code"],
            "MAIL_AUTH_REQUIRED");

  // The token lives only in the credential store.
  const auto token = secret("mail-center:" + fake_->origin() + ":" + connection_id);
  ASSERT_TRUE(token);
  EXPECT_TRUE(fake_->token_live(*token));
  bool connection_stored = false;
  // Each stored setting is searched for the token, whatever its key. The connection's own entry is
  // compared as exact text, so a further member or another member order fails too.
  for (const auto& [key, value] : stored_settings()) {
    EXPECT_EQ(value.find(*token), std::string::npos) << key;
    if (key == "mail-center:connection:" + connection_id) {
      connection_stored = true;
      EXPECT_EQ(value, R"({"id":")" + connection_id + R"(","origin":")" + fake_->origin() +
                           R"(","subject":"sub-1"})");
    }
  }
  EXPECT_TRUE(connection_stored);

  // The mailbox as adding it stores it.
  const std::string account = "5b0e8a52-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Written straight into the settings instead of through a command. The connection id and origin
  // must be those of the sign-in above, because they tie this account to the stored token.
  put_setting("mail-center:accounts",
              R"([{"id":")" + account + R"(","connectionId":")" + connection_id +
                  R"(","origin":")" + fake_->origin() +
                  R"(","subject":"sub-1","email":"a@center.test","displayName":"Alice",)"
                  R"("blocked":false,"disabled":false}])");

  // Requests that do not read are the shell's refusal; nothing is sent.
  const std::size_t sent_before = fake_->requests().size();
  // A request cannot choose its mailbox: that follows from the account, as the PATCH further down
  // shows with its `mailbox` query value. `call` is used here because it returns the whole answer,
  // where a refusal stands under "reject".
  Value unknown = s->call("center_request",
                          Value{{"accountId", account},
                                {"request", Value::parse(R"({"method":"GET","path":"/messages",)"
                                                         R"("mailbox":"b@center.test"})")}});
  EXPECT_EQ(unknown["reject"],
            "invalid args `request` for command `center_request`: unknown field `mailbox`, "
            "expected one of `method`, `path`, `query`, `body`");
  // Method names are matched with their case, so "get" is as unknown as a misspelt one.
  Value lower = s->call("center_request",
                        Value{{"accountId", account},
                              {"request", Value::parse(R"({"method":"get","path":"/messages"})")}});
  EXPECT_EQ(lower["reject"],
            "invalid args `request` for command `center_request`: unknown variant `get`, "
            "expected one of `GET`, `POST`, `PATCH`");
  EXPECT_EQ(fake_->requests().size(), sent_before);

  const std::string inbox =
      R"({"method":"GET","path":"/messages","query":{"folder":"inbox","page":"1","page_size":"100"}})";
  Value page = center_call(*s, account, inbox);
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["data"]["offline"], false);
  ASSERT_EQ(page["data"]["data"]["items"].size(), 2u);
  // Newest first: "Lunch" of 2 March is item 0 and the report of 1 March item 1.
  EXPECT_EQ(page["data"]["data"]["items"][1]["id"], first);
  // "ok" first; the `Cached` with its members in order.
  EXPECT_EQ(page.dump().substr(0, 27), R"({"ok":true,"data":{"data":{)");

  // The same request is repeated after the fake has stopped, so this online read has to come
  // first.
  Value message =
      center_call(*s, account, R"({"method":"GET","path":"/messages/)" + first + R"("})");
  ASSERT_EQ(message["ok"], true) << message.dump();
  EXPECT_EQ(message["data"]["data"]["message"]["subject"], "Quarterly report");

  Value marked = center_call(
      *s, account,
      R"({"method":"PATCH","path":"/messages/)" + first + R"(","body":{"is_read":true}})");
  ASSERT_EQ(marked["ok"], true) << marked.dump();
  // Looks at the fake's own state, then at its log: one PATCH only, for the account's mailbox and
  // with the token from the credential store.
  EXPECT_EQ(fake_->message(first)["message"]["is_read"], true);
  auto patches = fake_->requests("PATCH", "/api/v1/mail/desktop/messages/" + first);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].query_value("mailbox").value_or(""), "a@center.test");
  EXPECT_EQ(patches[0].authorization, "Bearer " + *token);

  // Stored under the digest of the request's written form.
  auto key = kiv::center::center_cache_key(account,
                                           *kiv::center::read_center_request(Value::parse(inbox)));
  ASSERT_TRUE(key);
  bool page_cached = false;
  for (const auto& [k, v] : stored_settings()) page_cached = page_cached || k == *key;
  EXPECT_TRUE(page_cached);

  // Offline: the cached answers, with the accepted change applied.
  fake_->stop();
  Value offline_page = center_call(*s, account, inbox);
  ASSERT_EQ(offline_page["ok"], true) << offline_page.dump();
  EXPECT_EQ(offline_page["data"]["offline"], true);
  const Value offline_items = offline_page["data"]["data"]["items"];
  ASSERT_EQ(offline_items.size(), 2u);
  // The page was not fetched again after the PATCH, so this value shows that an accepted change
  // also reaches the cached page.
  EXPECT_EQ(offline_items[1]["is_read"], true);
  // This query was never sent while online, so its answer is worked out from cached messages. The
  // match ignores case: "NUMBERS" finds "Numbers are in the attachment".
  Value searched =
      center_call(*s, account, R"({"method":"GET","path":"/messages","query":{"q":"NUMBERS"}})");
  ASSERT_EQ(searched["ok"], true) << searched.dump();
  EXPECT_EQ(searched["data"]["offline"], true);
  ASSERT_EQ(searched["data"]["data"]["items"].size(), 1u);
  EXPECT_EQ(searched["data"]["data"]["items"][0]["id"], first);
  Value unread = center_call(*s, account,
                             R"({"method":"GET","path":"/messages","query":{"is_read":"false"}})");
  // Of the two cached messages one was marked read, which leaves only "Lunch".
  EXPECT_EQ(unread["data"]["data"]["total"], 1);
  Value offline_message =
      center_call(*s, account, R"({"method":"GET","path":"/messages/)" + first + R"("})");
  EXPECT_EQ(offline_message["data"]["offline"], true);
  EXPECT_EQ(offline_message["data"]["data"]["message"]["subject"], "Quarterly report");
  // Taken just before the send that must fail; equal settings afterwards show that the failed send
  // was not put aside in them for later.
  const auto before = stored_settings();
  Value post = center_call(
      *s, account, R"({"method":"POST","path":"/outbound","body":{"to":["x@y"],"send":true}})");
  EXPECT_EQ(post, Value::parse(R"({"ok":false,"error":{"code":"MAIL_NETWORK",)"
                               R"("message":"无法连接邮件中心；已保存的内容仍可离线查看。"}})"));
  EXPECT_EQ(stored_settings(), before);
  const std::string err = s->err_containing("");
  EXPECT_EQ(err.find(*token), std::string::npos);
  // The first session goes before another one is started on the same store.
  s.reset();

  // A restart of both on the same store: nothing lost, live again.
  ASSERT_TRUE(fake_->restart());
  auto again = start();
  // No new sign-in is made: account, connection and token must all come from the store.
  Value live = center_call(*again, account, inbox);
  ASSERT_EQ(live["ok"], true) << live.dump();
  EXPECT_EQ(live["data"]["offline"], false);
  // The answer is not an offline one, so the read mark now comes from the server and not from the
  // cache.
  EXPECT_EQ(live["data"]["data"]["items"][1]["is_read"], true);
  EXPECT_EQ(again->resolve("center_accounts", Value::object())["data"]["accounts"].size(), 1u);
}

}  // namespace
