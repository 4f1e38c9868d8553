// The mail-center account, draft, attachment, sign-out and removal commands
// against the fake mail center, with a real store and vault.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/center/api.h"
#include "app/center/cache.h"
#include "app/center/commands.h"
#include "app/dispatch/save_file.h"
#include "app/tests/center/center_fake_harness.h"
#include "base/json.h"

namespace kiv::center {
namespace {

using json::Value;
using kiv::testing::CenterFault;
using testing::CenterFakeTest;
using testing::kFakeBoxA;
using testing::kFakeBoxB;
using testing::kFakeSubject;
using testing::ScriptedDialogHandle;

// Reads in binary mode so that zero bytes and line ends come back unchanged. A file that can't be
// opened gives an empty string, which fails a comparison with real content.
std::string saved_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes through the argument reader, so tests can use the action's text name. The name must be one
// the reader knows, as the result is dereferenced directly.
LocalDraftAction local_action(std::string_view name) {
  return *app::ArgReader<LocalDraftAction>::read(Value(std::string(name)));
}

class CenterCommandsIntegration : public CenterFakeTest {
 protected:
  // Signs in and adds both mailboxes: their accounts, A first.
  std::vector<Account> add_both() {
    // Each call signs in anew and overwrites connection_, so token_of(connection_) afterwards
    // refers to the latest sign-in.
    connection_ = sign_in();
    auto added = run(center_accounts_add(state(), center_, connection_, {kFakeBoxA, kFakeBoxB}));
    EXPECT_TRUE(added.ok()) << added.error().display();
    auto accounts = center_load_accounts(state());
    EXPECT_TRUE(accounts);
    return accounts ? *accounts : std::vector<Account>{};
  }
  std::string token_of(const std::string& connection_id) {
    // The vault entry's name joins the origin and the connection id, so a token belongs to one
    // mail center. The lookup can fail or find no entry; both come back as an empty string, which
    // the tests read as "no token".
    auto token = vault().get(std::string(testing::kCenterTestService),
                             "mail-center:" + fake_->origin() + ":" + connection_id);
    return token && *token ? **token : std::string();
  }

  std::string connection_;
};

TEST_F(CenterCommandsIntegration, AddingMailboxesAfterASignIn) {
  const std::string connection = sign_in();
  ASSERT_FALSE(connection.empty());
  struct Refusal {
    std::string connection;
    std::vector<std::string> addresses;
    const char* code;
  };
  const std::vector<Refusal> refusals = {
      {connection, {}, "INVALID_ARGUMENT"},
      {connection, std::vector<std::string>(101, kFakeBoxA), "INVALID_ARGUMENT"},
      {"no-such-connection", {kFakeBoxA}, "MAIL_AUTH_REQUIRED"},
      {connection, {kFakeBoxA, "off@center.test"}, "MAIL_ACCESS_DENIED"},
      {connection, {kFakeBoxA, "A@center.test"}, "MAIL_ACCESS_DENIED"},
  };
  for (const auto& r : refusals) {
    auto answer = run(center_accounts_add(state(), center_, r.connection, r.addresses));
    ASSERT_FALSE(answer.ok()) << r.code;
    EXPECT_EQ(answer.error().code, r.code);
  }
  // None of the five refusals has stored anything, not even the valid address of a mixed list.
  EXPECT_FALSE(setting("mail-center:accounts"));

  // Exactly 100 entries pass, and repeats of one address count towards that limit but make a
  // single account.
  auto added = run(
      center_accounts_add(state(), center_, connection, std::vector<std::string>(100, kFakeBoxA)));
  ASSERT_TRUE(added.ok()) << added.error().display();
  // A is already stored and keeps its first place, although this call names B first. The list
  // therefore has two entries, A and then B.
  added = run(center_accounts_add(state(), center_, connection, {kFakeBoxB, kFakeBoxA}));
  ASSERT_TRUE(added.ok());
  const Value& list = added.data();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::vector<std::string> keys;
  // The keys are collected in order and compared as a vector, so both an extra field and a changed
  // field order fail the test.
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "connectionId", "origin", "subject", "email",
                                            "displayName", "blocked", "disabled"}));
  EXPECT_EQ(list[0]["email"], kFakeBoxA);
  EXPECT_EQ(list[1]["email"], kFakeBoxB);
  EXPECT_EQ(list[1]["displayName"], "Box B");
  EXPECT_EQ(list[0]["subject"], kFakeSubject);
  EXPECT_EQ(list[0]["origin"], fake_->origin());
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 36u);
  // The token is in the vault only; the settings hold no trace of it.
  const std::string token = token_of(connection);
  // An empty token would be found at position 0 of every value, and the loop below would then
  // blame each setting.
  ASSERT_FALSE(token.empty());
  for (const auto& [key, value] : settings())
    EXPECT_EQ(value.find(token), std::string::npos) << key;

  // Renaming and switching off; blocked stays as it was.
  const std::string id = list[0]["id"];
  // An empty display name is a valid new name and is stored as given.
  auto renamed = run(center_account_update(state(), center_, id, "", true));
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed.data()["displayName"], "");
  EXPECT_EQ(renamed.data()["disabled"], true);
  EXPECT_EQ(run(center_account_update(state(), center_, "nobody", "x", false)).error().code,
            "MAIL_NOT_FOUND");

  // Added again through a new sign-in: same id and place, on again, renamed.
  const std::string second = sign_in();
  auto again = run(center_accounts_add(state(), center_, second, {kFakeBoxA}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data()[0]["id"], id);
  EXPECT_EQ(again.data()[0]["connectionId"], second);
  EXPECT_EQ(again.data()[0]["disabled"], false);
  EXPECT_EQ(again.data()[0]["displayName"], "Box A");
  // Only the mailbox named in the call moves to the new connection; B stays with the first one.
  EXPECT_EQ(again.data()[1]["connectionId"], connection);
}

TEST_F(CenterCommandsIntegration, LocalDraftsPerAccount) {
  auto accounts = add_both();
  ASSERT_EQ(accounts.size(), 2u);
  const std::string id = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11";
  Value draft = {{"id", id}, {"mailbox", kFakeBoxA}, {"subject", "Hi"}};
  auto put = run(center_local_draft(state(), center_, accounts[0].id, local_action("put"), draft));
  ASSERT_TRUE(put.ok()) << put.error().display();
  EXPECT_EQ(put.data(), true);
  auto listed =
      run(center_local_draft(state(), center_, accounts[0].id, local_action("list"), Value()));
  EXPECT_EQ(listed.data(), Value::array({draft}));
  // Drafts are kept as one compact JSON array per account, under a key that contains the account's
  // id.
  EXPECT_EQ(
      setting("mail-center:data:" + accounts[0].id + ":drafts"),
      R"([{"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","mailbox":"a@center.test","subject":"Hi"}])");
  // The other mailbox's address is refused for this account.
  draft["mailbox"] = kFakeBoxB;
  EXPECT_EQ(run(center_local_draft(state(), center_, accounts[0].id, local_action("put"), draft))
                .error()
                .code,
            "INVALID_ARGUMENT");
  EXPECT_EQ(run(center_local_draft(state(), center_, "nobody", local_action("list"), std::nullopt))
                .error()
                .code,
            "MAIL_NOT_FOUND");
  EXPECT_TRUE(run(center_local_draft(state(), center_, accounts[0].id, local_action("remove"),
                                     Value{{"id", id}}))
                  .ok());
  // Removing the last draft leaves an empty array behind; the key itself stays.
  EXPECT_EQ(setting("mail-center:data:" + accounts[0].id + ":drafts"), "[]");
  // A blocked account refuses even the list; a disabled one is served.
  Account blocked = accounts[1];
  // center_account_update takes only a name and the disabled flag, so the blocked state is set up
  // by writing the account list directly.
  blocked.blocked = true;
  Account disabled = accounts[0];
  disabled.disabled = true;
  ASSERT_TRUE(center_store_accounts(state(), {disabled, blocked}));
  EXPECT_EQ(run(center_local_draft(state(), center_, blocked.id, local_action("list"), Value()))
                .error()
                .code,
            "MAIL_AUTH_REQUIRED");
  EXPECT_TRUE(
      run(center_local_draft(state(), center_, disabled.id, local_action("list"), Value())).ok());
  // The refused call has not created a drafts entry for the blocked account.
  EXPECT_FALSE(setting("mail-center:data:" + blocked.id + ":drafts"));
}

TEST_F(CenterCommandsIntegration, SavingAttachments) {
  auto accounts = add_both();
  ASSERT_EQ(accounts.size(), 2u);
  // The length is given because the content has a zero byte inside: 8 characters, the zero and 6
  // more make 15. Without it the string would end after "%PDF-1.7".
  const std::string bytes("%PDF-1.7\0binary", 15);
  const std::string message =
      fake_->add_message({.mailbox = kFakeBoxA,
                          .subject = "With file",
                          .attachments = {{"r.pdf", "application/pdf", bytes}}});
  // The method stays at CenterRequest's default. The faults set on "GET" further down rely on
  // these requests being GET.
  auto attachment = [&](std::string path, std::map<std::string, std::string> query = {}) {
    CenterRequest request;
    request.path = std::move(path);
    request.query = std::move(query);
    return request;
  };
  // The last part is the attachment's position in the message, counted from 0.
  const std::string path = "/messages/" + message + "/attachments/0";
  ScriptedDialogHandle dialog;
  const auto target = dir_->path() / "saved.pdf";
  platform::AsyncRuntime& async = runtime_;

  // An existing longer file is replaced whole.
  std::ofstream(target) << std::string(100, 'x');
  // The answer must be queued before the command runs, because the dialog replies at once and
  // treats an empty queue as a cancel.
  dialog.answer_next(target);
  auto saved = run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                          attachment(path), "report:2024/Q1.pdf"));
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(saved.data(), true);
  EXPECT_EQ(saved_file_text(target), bytes);
  // The characters ":" and "/" are dropped from the suggested name, so "report:2024/Q1.pdf" is
  // offered as "report2024Q1.pdf".
  EXPECT_EQ(dialog.offered(), std::vector<std::string>{"report2024Q1.pdf"});

  // Cancelled: data false, nothing written.
  dialog.answer_next(std::nullopt);
  const auto cancelled_target = dir_->path() / "never.pdf";
  auto cancelled = run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                              attachment(path), "///"));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.data(), false);
  // Nothing is left of "///" once the slashes are dropped, so the fallback name is offered.
  EXPECT_EQ(dialog.offered().back(), "attachment.bin");
  EXPECT_FALSE(std::filesystem::exists(cancelled_target));

  // A failed write leaves the earlier file as it was.
  platform::AtomicWriteHooks failing{{}, [] { return std::optional<std::string>("disk full"); }};
  app::set_attachment_write_hooks(&failing);
  dialog.answer_next(target);
  std::ofstream(target) << "earlier";
  auto failed = run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                           attachment(path), "r.pdf"));
  // The hooks are a pointer to a local object. They are cleared before the first ASSERT, which
  // could leave the test early and keep the pointer set after the object is gone.
  app::set_attachment_write_hooks(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "STORAGE");
  EXPECT_EQ(saved_file_text(target), "earlier");

  // An outbound item's attachment, by its id and position.
  Value draft = {
      {"id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
      {"request_id", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
      {"revision", "new"},
      {"attachments",
       {{{"filename", "n.txt"}, {"content_type", "text/plain"}, {"content", "bm90ZQ=="}}}}};
  CenterRequest post;
  post.method = RequestMethod::POST;
  post.path = "/outbound";
  post.body = draft;
  // The item has to exist at the mail center before its attachment can be asked for, so it is sent
  // through the ordinary request command first.
  ASSERT_TRUE(run(center_send_request(state(), center_, accounts[0].id, post)));
  const auto note = dir_->path() / "n.txt";
  dialog.answer_next(note);
  // An outbound attachment is named by query values instead of by path. The position is the string
  // "0", since query values are strings.
  auto outbound = run(center_attachment_save(
      dialog, state(), center_, async, accounts[0].id,
      attachment("/outbound",
                 {{"id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}, {"attachment", "0"}}),
      "n.txt"));
  ASSERT_TRUE(outbound.ok()) << outbound.error().display();
  // The draft carries the content as base64, while the saved file must hold the decoded text.
  EXPECT_EQ(saved_file_text(note), "note");

  // Refusals come before any account lookup or dialog.
  const std::size_t dialogs = dialog.offered().size();
  // The "attachment" value is missing and the account is unknown as well. The answer names the bad
  // argument, so the request's form is checked before the account is looked up.
  EXPECT_EQ(run(center_attachment_save(dialog, state(), center_, async, "nobody",
                                       attachment("/outbound", {{"id", "x"}}), "x"))
                .error()
                .code,
            "INVALID_ARGUMENT");
  // With a well-formed path the same unknown account is what gets reported.
  EXPECT_EQ(
      run(center_attachment_save(dialog, state(), center_, async, "nobody", attachment(path), "x"))
          .error()
          .code,
      "MAIL_NOT_FOUND");

  // The body limit: exactly 36,000,000 bytes are offered, one more is not.
  const std::string api_path = "/api/v1/mail/desktop" + path;
  fake_->fail("GET", api_path, CenterFault::sized(36'000'001));
  EXPECT_EQ(run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                       attachment(path), "x"))
                .error()
                .code,
            "MESSAGE_TOO_LARGE");
  // The count is still the baseline, so the oversized body was refused before the user was asked
  // for a place to save it. The same holds for the two refusals before it.
  EXPECT_EQ(dialog.offered().size(), dialogs);
  fake_->fail("GET", api_path, CenterFault::sized(36'000'000));
  const auto large = dir_->path() / "large.bin";
  dialog.answer_next(large);
  ASSERT_TRUE(run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                         attachment(path), "x"))
                  .ok());
  EXPECT_EQ(std::filesystem::file_size(large), 36'000'000u);

  // 401: every account of the connection is blocked, no dialog.
  fake_->fail("GET", api_path, CenterFault::answer(401));
  EXPECT_EQ(run(center_attachment_save(dialog, state(), center_, async, accounts[0].id,
                                       attachment(path), "x"))
                .error()
                .code,
            "MAIL_AUTH_REQUIRED");
  // The one extra dialog belongs to the large file saved above; the 401 added none.
  EXPECT_EQ(dialog.offered().size(), dialogs + 1);
  // The request was made for the first account, yet the second is blocked too, because both share
  // the connection whose token was rejected.
  EXPECT_TRUE(center_find_account(state(), accounts[1].id)->blocked);
}

TEST_F(CenterCommandsIntegration, SigningOutBlocksTheConnectionsAccounts) {
  auto accounts = add_both();
  ASSERT_EQ(accounts.size(), 2u);
  // Read before signing out, since the command deletes the token and the checks below still need
  // its value.
  const std::string token = token_of(connection_);
  // The cache entry belongs to the second account while the sign-out names the first, which shows
  // that cached data goes for the whole connection.
  put_setting("mail-center:data:" + accounts[1].id + ":cache:x", "{}");
  auto out = run(center_disconnect(state(), center_, accounts[0].id));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.data(), true);
  auto logout = fake_->requests("POST", "/api/v1/mail/desktop/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].authorization, "Bearer " + token);
  EXPECT_EQ(logout[0].body, "");
  // The token has ended on both sides: the fake no longer accepts it, and the vault no longer
  // holds it.
  EXPECT_FALSE(fake_->token_live(token));
  EXPECT_TRUE(token_of(connection_).empty());
  const auto after = center_load_accounts(state());
  ASSERT_TRUE(after);
  for (const auto& a : *after) EXPECT_TRUE(a.blocked);
  EXPECT_FALSE(setting("mail-center:data:" + accounts[1].id + ":cache:x"));
  // Signing out keeps the connection's record. It goes only when the last account is removed, as
  // the removal test shows.
  EXPECT_TRUE(setting("mail-center:connection:" + connection_));

  // Again: no token, so nothing is sent, and the answer is false.
  auto again = run(center_disconnect(state(), center_, accounts[1].id));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data(), false);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/mail/desktop/logout").size(), 1u);
  EXPECT_EQ(run(center_disconnect(state(), center_, "nobody")).error().code, "MAIL_NOT_FOUND");
}

TEST_F(CenterCommandsIntegration, SignOutAnswersWhatTheMailCenterSaid) {
  struct Case {
    std::optional<CenterFault> fault;
    bool stopped;
    bool confirmed;
  };
  // A 401 counts as confirmed, since the token is no longer accepted anyway. A 500 or an
  // unreachable mail center gives false. The command itself succeeds in all three cases.
  const std::vector<Case> cases = {
      {CenterFault::answer(401), false, true},
      {CenterFault::answer(500), false, false},
      {std::nullopt, true, false},
  };
  // Each round needs a fresh sign-in, because the round before has deleted its token.
  for (const auto& c : cases) {
    auto accounts = add_both();
    ASSERT_FALSE(accounts.empty());
    if (c.fault) fake_->fail("POST", "/api/v1/mail/desktop/logout", *c.fault);
    if (c.stopped) fake_->stop();
    auto out = run(center_disconnect(state(), center_, accounts[0].id));
    if (c.stopped) {
      // Brought back right after the call, so that the outage covers the sign-out alone.
      ASSERT_TRUE(fake_->restart());
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out.data(), c.confirmed);
    // The local token goes and the account is blocked whatever the mail center answered, even when
    // it could not be reached.
    EXPECT_TRUE(token_of(connection_).empty());
    EXPECT_TRUE(center_find_account(state(), accounts[0].id)->blocked);
  }
}

TEST_F(CenterCommandsIntegration, RemovingTheLastAccountTakesTheConnectionAlong) {
  auto accounts = add_both();
  ASSERT_EQ(accounts.size(), 2u);
  // Gives the first account some stored data, so that the check after its removal has something to
  // miss.
  put_setting("mail-center:data:" + accounts[0].id + ":drafts", "[]");
  auto removed = run(center_remove(state(), center_, accounts[0].id));
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_EQ(removed.data(), true);
  EXPECT_FALSE(setting("mail-center:data:" + accounts[0].id + ":drafts"));
  // The second account still uses this connection, so its token and record must survive the first
  // removal.
  EXPECT_FALSE(token_of(connection_).empty());
  EXPECT_TRUE(setting("mail-center:connection:" + connection_));
  EXPECT_EQ(run(center_remove(state(), center_, accounts[0].id)).error().code, "MAIL_NOT_FOUND");

  ASSERT_TRUE(run(center_remove(state(), center_, accounts[1].id)).ok());
  // With no account left on the connection, its token and its record are deleted as well.
  EXPECT_TRUE(token_of(connection_).empty());
  EXPECT_FALSE(setting("mail-center:connection:" + connection_));
  // The account list stays as an empty array, unlike the state before the first sign-in, when the
  // setting is absent.
  EXPECT_EQ(setting("mail-center:accounts"), "[]");
  // The mail center is never asked.
  EXPECT_TRUE(fake_->requests("POST", "/api/v1/mail/desktop/logout").empty());
}

}  // namespace
}  // namespace kiv::center
