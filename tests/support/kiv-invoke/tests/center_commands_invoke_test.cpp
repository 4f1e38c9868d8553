// A mail-center session through kiv-invoke against the mail-center fake:
// sign in, add two mailboxes, rename one, keep a local draft, save it to the
// mail center and send it, save an attachment through the scripted dialog,
// sign out and remove both accounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/json_value.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

// Holds one session for the whole test, so each step builds on the accounts, drafts and token that
// earlier steps left behind.
class CenterCommandsInvokeIntegration : public kiv::testing::CenterInvokeFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first: start() and the fake mail center used below are inherited
    // from that fixture.
    CenterInvokeFixture::SetUp();
    session_ = start();
  }

  // Returns the whole reply, failures included. A refused command comes back as a value with "ok"
  // and "error", which lets the test compare error codes.
  Value call(std::string_view command, Value args) {
    return session_->resolve(command, std::move(args));
  }
  // Wraps a mail-center request for one account. Replies that succeed are nested: the outer "data"
  // belongs to the command and the inner one to the mail center, hence
  // saved["data"]["data"]["queued"] further down.
  Value relay(const std::string& account, Value request) {
    return call("center_request", Value{{"accountId", account}, {"request", std::move(request)}});
  }

  std::unique_ptr<InvokeSession> session_;
};

TEST_F(CenterCommandsInvokeIntegration, AddDraftSendSaveSignOutAndRemove) {
  // The explicit length 10 counts four letters, the NUL and five letters. Without it the content
  // would end at "plan", and the byte comparison after saving would not cover embedded zeros. The
  // colon and slash in the file name matter for the dialog check.
  const std::string message_id = fake_->add_message(
      {.mailbox = "a@center.test",
       .subject = "Files",
       .received_at = "2026-03-01T10:00:00+00:00",
       .attachments = {{"plan:v2/final.txt", "text/plain", std::string("plan\0bytes", 10)}}});

  // Sign in.
  Value started = call("center_auth_start", Value{{"origin", fake_->origin()}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  // Confirming sits between start and poll, so that a single poll already finds the flow
  // authorized.
  ASSERT_TRUE(fake_->confirm(started["data"]["flow"], "sub-1"));
  Value done = call("center_auth_poll", Value{{"flow", started["data"]["flow"]}});
  ASSERT_EQ(done["data"]["status"], "authorized") << done.dump();
  const std::string connection = done["data"]["connection"]["id"];
  // The secret is filed under origin and connection id, not under an account, because both
  // mailboxes share one sign-in.
  const std::string token_key = "mail-center:" + fake_->origin() + ":" + connection;
  const auto token = secret(token_key);
  // Stops here if no token was stored, since later checks dereference it.
  ASSERT_TRUE(token);

  // Two mailboxes; the same request again changes nothing.
  Value addresses = Value::array({"a@center.test", "b@center.test"});
  Value added =
      call("center_accounts_add", Value{{"connectionId", connection}, {"addresses", addresses}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  ASSERT_EQ(added["data"].size(), 2u);
  const std::string a = added["data"][0]["id"];
  const std::string b = added["data"][1]["id"];
  // Compares the complete object, so a missing or additional member fails too. The parentheses
  // around Value keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(added["data"][0], (Value{{"id", a},
                                     {"connectionId", connection},
                                     {"origin", fake_->origin()},
                                     {"subject", "sub-1"},
                                     {"email", "a@center.test"},
                                     {"displayName", "Alice"},
                                     {"blocked", false},
                                     {"disabled", false}}));
  // Equal data means the same ids in the same order, so repeating the request created no new
  // accounts.
  EXPECT_EQ(call("center_accounts_add",
                 Value{{"connectionId", connection}, {"addresses", addresses}})["data"],
            added["data"]);
  Value denied = call("center_accounts_add", Value{{"connectionId", connection},
                                                   {"addresses", Value::array({"c@center.test"})}});
  EXPECT_EQ(denied,
            Value::parse(R"({"ok":false,"error":{"code":"MAIL_ACCESS_DENIED",)"
                         R"("message":"邮箱权限已变更，请重新连接并选择有权限的邮箱。"}})"));
  Value renamed = call("center_account_update",
                       Value{{"accountId", b}, {"displayName", "Bob B"}, {"disabled", false}});
  EXPECT_EQ(renamed["data"]["displayName"], "Bob B");
  // The account list is kept in plain settings; the token must stay out of it.
  EXPECT_EQ(stored("mail-center:accounts")->find(*token), std::string::npos);

  // A local draft, then the same draft saved to the mail center, then sent.
  const std::string draft_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  Value draft = {{"id", draft_id},
                 {"mailbox", "a@center.test"},
                 {"subject", "Plan"},
                 {"to", Value::array({"x@y.test"})},
                 {"revision", "new"}};
  EXPECT_EQ(
      call("center_local_draft", Value{{"accountId", a}, {"action", "put"}, {"value", draft}}),
      Value::parse(R"({"ok":true,"data":true})"));
  // Kept with its members in byte order.
  Value drafts =
      call("center_local_draft", Value{{"accountId", a}, {"action", "list"}, {"value", nullptr}});
  // Comparing dumped text makes member order count: "revision" was given last but is stored
  // between "mailbox" and "subject".
  EXPECT_EQ(drafts["data"].dump(),
            R"([{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","mailbox":"a@center.test",)"
            R"("revision":"new","subject":"Plan","to":["x@y.test"]}])");
  // Uses the local draft's id but names no mailbox; the check on posts[1] shows that it is filled
  // in on the way.
  Value body = {{"id", draft_id},
                {"request_id", "0b7c2a36-0c52-4a8e-9d7f-5b7d0f0b8a01"},
                {"mode", "new"},
                {"to", Value::array({"x@y.test"})},
                {"cc", Value::array()},
                {"subject", "Plan"},
                {"text", "See attached"},
                {"attachments", Value::array({{{"filename", "n.txt"},
                                               {"content_type", "text/plain"},
                                               {"content", kiv::base64::encode("note")}}})},
                {"revision", "new"},
                {"send", false}};
  Value saved = relay(a, {{"method", "POST"}, {"path", "/outbound"}, {"body", body}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["data"]["data"]["queued"], false);
  // The second post must carry the revision the first one returned instead of "new", and it gets
  // its own request_id, ending in 02 rather than 01.
  body["revision"] = saved["data"]["data"]["revision"];
  body["request_id"] = "0b7c2a36-0c52-4a8e-9d7f-5b7d0f0b8a02";
  body["send"] = true;
  // The file was uploaded with the first post, so the second refers to it by the token the mail
  // center assigned instead of sending the content again.
  body["attachments"] = Value::array(
      {{{"token", fake_->outbound("a@center.test").at(0)["compose"]["attachments"][0]["token"]}}});
  Value sent = relay(a, {{"method", "POST"}, {"path", "/outbound"}, {"body", body}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["data"]["data"]["queued"], true);
  EXPECT_EQ(fake_->outbound("a@center.test").at(0)["status"], "sent");
  auto posts = fake_->requests("POST", "/api/v1/mail/desktop/outbound");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].json_body()["mailbox"], "a@center.test");
  // The request given to relay holds no credentials; the bearer token is added from the stored
  // secret.
  EXPECT_EQ(posts[1].authorization, "Bearer " + *token);

  // With the mail center out of reach the local drafts still list and put;
  // the attachment is not offered from anywhere but the mail center.
  fake_->stop();
  // Changes a copy under the same id, so the put has to update the existing entry: the first
  // listed draft must show the new subject.
  Value offline_draft = draft;
  offline_draft["subject"] = "Plan, offline";
  EXPECT_EQ(call("center_local_draft",
                 Value{{"accountId", a}, {"action", "put"}, {"value", offline_draft}}),
            Value::parse(R"({"ok":true,"data":true})"));
  EXPECT_EQ(
      call("center_local_draft",
           Value{{"accountId", a}, {"action", "list"}, {"value", nullptr}})["data"][0]["subject"],
      "Plan, offline");
  EXPECT_EQ(
      call("center_attachment_save",
           Value{{"accountId", a},
                 {"request",
                  {{"method", "GET"}, {"path", "/messages/" + message_id + "/attachments/0"}}},
                 {"filename", "x"}})["error"]["code"],
      "MAIL_NETWORK");
  // The failed fetch must not have opened a dialog, so the user is never asked where to save a
  // file that cannot be had.
  EXPECT_TRUE(session_->save_dialogs().empty());
  ASSERT_TRUE(fake_->restart());

  // An attachment of a message and one of the sent item, through the dialog.
  const fs::path target = home() / "saved.txt";
  // This answer serves one dialog only. The second save below has none scripted and therefore ends
  // as cancelled.
  ASSERT_TRUE(session_->script_save_dialog(target.string()));
  Value save = call(
      "center_attachment_save",
      Value{
          {"accountId", a},
          {"request", {{"method", "GET"}, {"path", "/messages/" + message_id + "/attachments/0"}}},
          {"filename", "plan:v2/final.txt"}});
  EXPECT_EQ(save, Value::parse(R"({"ok":true,"data":true})"));
  // Binary mode prevents newline translation, so the comparison sees the exact bytes on disk.
  std::ifstream in(target, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string("plan\0bytes", 10));
  // The suggested name loses its colon and slash: "plan:v2/final.txt" becomes "planv2final.txt".
  EXPECT_EQ(session_->save_dialogs(), std::vector<std::string>{"planv2final.txt"});
  Value cancelled =
      call("center_attachment_save", Value{{"accountId", a},
                                           {"request",
                                            {{"method", "GET"},
                                             {"path", "/outbound"},
                                             {"query", {{"id", draft_id}, {"attachment", "0"}}}}},
                                           {"filename", "n.txt"}});
  // Cancelling is not an error: "ok" stays true and "data" is false.
  EXPECT_EQ(cancelled, Value::parse(R"({"ok":true,"data":false})"));
  EXPECT_EQ(session_->save_dialogs().size(), 2u);

  // Signing out blocks both mailboxes, drops their drafts and the token.
  Value out = call("center_disconnect", Value{{"accountId", a}});
  EXPECT_EQ(out, Value::parse(R"({"ok":true,"data":true})"));
  // The token has to be revoked at the mail center as well as deleted locally.
  EXPECT_FALSE(fake_->token_live(*token));
  EXPECT_FALSE(secret(token_key));
  EXPECT_FALSE(stored("mail-center:data:" + a + ":drafts"));
  Value listed = call("center_accounts", Value::object());
  EXPECT_EQ(listed["data"]["accounts"][0]["blocked"], true);
  // Only the first account was named in the disconnect, yet the second is blocked too, because
  // they share the connection.
  EXPECT_EQ(listed["data"]["accounts"][1]["blocked"], true);
  EXPECT_EQ(relay(a, {{"method", "GET"}, {"path", "/messages"}})["error"]["code"],
            "MAIL_AUTH_REQUIRED");

  // Removing both: the connection record goes with the last one.
  EXPECT_EQ(call("center_remove", Value{{"accountId", a}}),
            Value::parse(R"({"ok":true,"data":true})"));
  // The second mailbox still refers to this connection, so its record has to survive the first
  // removal.
  EXPECT_TRUE(stored("mail-center:connection:" + connection));
  EXPECT_EQ(call("center_remove", Value{{"accountId", b}}),
            Value::parse(R"({"ok":true,"data":true})"));
  EXPECT_FALSE(stored("mail-center:connection:" + connection));
  // The emptied list remains stored as "[]"; the key itself is not deleted.
  EXPECT_EQ(stored("mail-center:accounts"), "[]");
  EXPECT_EQ(call("center_remove", Value{{"accountId", b}})["error"]["code"], "MAIL_NOT_FOUND");
  // The local copy of the token outlives the stored secret, which makes it possible to search
  // every remaining setting for it. A failure prints the key concerned.
  for (const auto& [key, value] : stored_settings()) {
    EXPECT_EQ(value.find(*token), std::string::npos) << key;
  }
  EXPECT_EQ(session_->err_containing("").find(*token), std::string::npos);
}

}  // namespace
