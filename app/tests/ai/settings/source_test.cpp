// The AI message source over real store files: reference parsing, which
// local and mail-center mailboxes AI features may read (and the codes the
// scope check answers), local stored sources, and mail-center texts made
// from cached answers (newest copy, merged details, exact bytes).
#include "app/ai/settings/source.h"

#include <gtest/gtest.h>

#include "app/accounts/gmail_consent.h"
#include "app/center/ai_account_source.h"
#include "app/tests/accounts/account_builders.h"
#include "base/json.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

using json::Value;
using mail::AccountConfig;

// Fills a store with local accounts, mail-center accounts and cached answers, then asks which
// mailboxes and messages the AI readers give out. A local id leads to the messages table; a
// reference such as "center:a_b:m1" leads to the settings rows under
// "mail-center:data:a_b:cache:", whose answers are merged into one index for that mailbox. Results
// come in three forms that must be kept apart: a text, an empty value for a message without a
// readable text, and an error for a refusal. The source functions refuse with a plain string,
// while the scope checks refuse with an AppError.
Value src_center_account(const char* id, const char* email, bool disabled = false,
                         bool blocked = false) {
  return Value{
      {"id", id},       {"connectionId", "c"}, {"origin", "o"},        {"subject", "s"},
      {"email", email}, {"displayName", "d"},  {"disabled", disabled}, {"blocked", blocked}};
}

using Loaded = std::expected<std::optional<std::string>, std::string>;
// Both sides of Loaded can hold a string; in_place makes it explicit that this one is the value
// and not the error.
Loaded loaded_text(std::string text) { return Loaded(std::in_place, std::move(text)); }
// A successful result without text, which is not the same as a refused read.
Loaded loaded_none() { return Loaded(std::in_place, std::nullopt); }

// Wraps an answer the way the cache stores it. The cachedAt time decides which of several copies
// of a message is the newer one.
Value src_cached(Value data, const char* at) {
  return Value{{"data", std::move(data)}, {"offline", false}, {"cachedAt", at}};
}

// Leaves out the body, recipients and cc, so a test can add them to one copy and see where the
// merged message took them from.
Value src_message(const char* id, const char* mailbox, const char* subject) {
  return Value{{"id", id},
               {"mailbox", mailbox},
               {"sender", "S <s@x.test>"},
               {"subject", subject},
               {"received_at", "2026-01-02T03:04:05Z"}};
}

// Sets up one account for each way a mailbox can be allowed or refused: enabled, disabled, a Gmail
// address, and app-password accounts with and without consent, plus mail-center accounts that are
// usable, disabled, blocked or have a broken cache.
class AiMessageSourceStore : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mail::AiConfig model;
    model.assistant = {"openai", "m", "https://x.test/v1", "openai_chat"};
    AccountConfig disabled = testing::example_account("off");
    disabled.disabled = true;
    AccountConfig disabled_app = testing::gmail_app_password_account("app-off");
    disabled_app.disabled = true;
    for (const auto& a :
         {testing::example_account("acc"), disabled, testing::example_account("gm", "g@gmail.com"),
          testing::gmail_app_password_account("app-ok"),
          testing::gmail_app_password_account("app-no"), disabled_app}) {
      // Accounts go in before the folders and messages that name them.
      ASSERT_TRUE(store::store_upsert_account(store(), a));
    }
    put(store::kModelConfigKey, mail::serialize_ai_config(model));
    // "app-no" is left without a consent row. "app-off" has one, which shows that consent does not
    // make up for a disabled account. The consent is the normalized form of the same configuration
    // that was stored just above.
    for (const char* id : {"app-ok", "app-off"}) {
      put(std::string(store::kGmailAiConsentPrefix) + id,
          mail::serialize_ai_config(normalize_ai_config_for_consent(model)));
    }
    // "a_b" and "axb" share one address and differ in a single character, so a lookup that mixed
    // up their cache rows could not be rescued by the mailbox filter.
    Value accounts = Value::array({src_center_account("a_b", "box@c.test"),
                                   src_center_account("axb", "box@c.test"),
                                   src_center_account("dis", "d@c.test", true),
                                   src_center_account("blk", "b@c.test", false, true),
                                   src_center_account("brk", "k@c.test")});
    put(store::kCenterAccountsKey, accounts.dump());

    store::testing::add_folder(store(), "f1", "acc", "INBOX");
    store::testing::add_folder(store(), "f2", "off", "INBOX");
    store::testing::add_message(store(), {.id = "L1", .account = "acc", .folder = "f1"});
    store::testing::add_message(store(), {.id = "L2", .account = "acc", .folder = "f1", .uid = 2});
    store::testing::add_message(store(), {.id = "O1", .account = "off", .folder = "f2"});
    // Only L1 is given raw bytes; L2 stays without them and so stands for a message that has no
    // text to load.
    auto raw = store::prepare(store(), "UPDATE messages SET raw = ?1 WHERE id = 'L1'");
    ASSERT_TRUE(raw);
    const std::vector<std::uint8_t> bytes = {'S', 'u', 'b', ':', ' ', 'x', '\r', '\n'};
    ASSERT_TRUE(raw->bind_blob(1, bytes).run());
  }
  void put(std::string_view key, const std::string& value) {
    ASSERT_TRUE(store::store_put_setting(store(), key, value));
  }
  // The tail ends the row's key, and keys settle the order of answers with the same cachedAt, so
  // tails such as "2-eq" and "3-eq" are chosen for how they sort.
  void cache(const std::string& account, const std::string& tail, const Value& value) {
    put("mail-center:data:" + account + ":cache:" + tail, value.dump());
  }
};

TEST(CenterMessageRefs, Parsing) {
  // The mailbox part keeps its "center:" prefix, so it can be used directly as a mailbox id.
  EXPECT_EQ(parse_center_message_ref("center:acc:m1"), (CenterMessageRef{"center:acc", "m1"}));
  // The split is at the first colon after the account; later colons belong to the message id.
  EXPECT_EQ(parse_center_message_ref("center:acc:m:1:2"),
            (CenterMessageRef{"center:acc", "m:1:2"}));
  // Refused are an empty account, an empty or absent message part, a prefix in different case, and
  // an id without the prefix.
  for (const char* local :
       {"center::m1", "center:acc:", "center:acc", "center:", "Center:a:b", "m1"}) {
    EXPECT_EQ(parse_center_message_ref(local), std::nullopt) << local;
  }
}

TEST_F(AiMessageSourceStore, LocalAccessAndScope) {
  struct Case {
    const char* mailbox;
    bool access;
    std::optional<AppError> scope;  // nothing: in scope
  };
  const AppError denied("AI_SCOPE_DENIED", "邮箱不可用于 AI");
  const AppError policy("AI_GOOGLE_DATA_POLICY", "Gmail AI 暂不可用，其他邮箱可继续使用");
  // The two checks disagree on purpose for "center:a_b": it is in scope, but it is no local
  // account. Ids are compared with case, so "ACC" is unknown. A disabled app-password account
  // answers the Gmail policy code, whereas the plain disabled account "off" answers the scope
  // code.
  const std::vector<Case> cases = {
      {"acc", true, std::nullopt},
      {"ACC", false, denied},
      {"off", false, denied},
      {"gm", false, policy},
      {"app-ok", true, std::nullopt},
      {"app-no", false, policy},
      {"app-off", false, policy},
      {"nobody", false, denied},
      {"center:a_b", false, std::nullopt},
      {"center:dis", false, denied},
      {"center:blk", false, denied},
      {"center:none", false, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailbox);
    auto access = check_local_account_ai_access(store(), c.mailbox);
    if (c.access) {
      // On success the check hands back the mailbox id itself.
      EXPECT_EQ(access, std::string(c.mailbox));
    } else {
      EXPECT_EQ(access, std::unexpected(std::string("mailbox unavailable")));
    }
    auto scope = check_ai_mailbox_scope(store(), c.mailbox);
    if (c.scope) {
      // Stops here if the scope unexpectedly passes, since error() may only be read on a failure.
      ASSERT_FALSE(scope);
      EXPECT_EQ(scope.error(), *c.scope);
    } else {
      EXPECT_TRUE(scope) << scope.error().message;
    }
  }
  // The source answers the same texts.
  EXPECT_EQ(AppMessageSource("center:blk", store()).resolve_account(),
            std::unexpected(std::string("mailbox unavailable")));
  // The source accepts a mail-center mailbox that the local check above refuses, so it does not
  // rest on that check alone.
  EXPECT_EQ(AppMessageSource("center:a_b", store()).resolve_account(), "center:a_b");
  EXPECT_EQ(AppMessageSource("app-no", store()).resolve_account(),
            std::unexpected(std::string("mailbox unavailable")));
  EXPECT_TRUE(AppMessageSource("acc", store()).supports_drafts());
  EXPECT_TRUE(AppMessageSource("acc", store()).reserved_list().empty());
}

TEST_F(AiMessageSourceStore, LocalMessages) {
  AppMessageSource source("acc", store());
  // The stored bytes come back as they are, line ending included, although they do not form a
  // complete message.
  EXPECT_EQ(source.load_message("L1"), loaded_text("Sub: x\r\n"));
  EXPECT_EQ(source.load_message("L2"), loaded_none());
  // Another account's message and no message are refused alike.
  for (const char* other : {"O1", "missing"}) {
    // The same error for both means the caller cannot learn whether an id exists in another
    // account.
    EXPECT_EQ(source.load_message(other), std::unexpected(std::string(kCrossMailboxDenied)));
  }
  EXPECT_EQ(AppMessageSource("off", store()).load_message("O1"),
            std::unexpected(std::string("mailbox unavailable")));
  // The mailbox of a message, then the scope decides.
  EXPECT_EQ(load_ai_message_by_ref(store(), "O1"), "off");
  // The lookup by reference does not judge the account: just above it names the disabled "off",
  // and only the scope variant below refuses that message.
  EXPECT_EQ(load_ai_message_by_ref(store(), "missing"),
            std::unexpected(std::string("message unavailable")));
  EXPECT_EQ(load_ai_message_in_scope(store(), "L1"), "acc");
  EXPECT_EQ(load_ai_message_in_scope(store(), "O1").error(),
            AppError("AI_SCOPE_DENIED", "邮箱不可用于 AI"));
  // The code matches that of a denied mailbox, but the text speaks of the message source, because
  // no mailbox was found to judge.
  EXPECT_EQ(load_ai_message_in_scope(store(), "missing").error(),
            AppError("AI_SCOPE_DENIED", "邮件来源不可用"));
}

TEST_F(AiMessageSourceStore, CenterMessagesFromTheCache) {
  const char* t1 = "2026-01-01T00:00:00+00:00";
  const char* t0 = "2025-12-31T00:00:00+00:00";
  // The newer copy of m1, without a body. Its subject, sender and date should win, while its
  // recipients should give way to those of the detail.
  Value listed = src_message("m1", "box@c.test", "listed");
  listed["sender"] = "Ann\r\nB <a@x.test>";
  listed["recipients"] = Value::array({"old@x.test"});
  Value colon = src_message("x:y", "box@c.test", "colon");
  colon["text_body"] = "b";
  // Differs from the account's address only in case, and that is enough to keep it out of the
  // index.
  Value wrong_case = src_message("wc", "BOX@c.test", "case");
  wrong_case["text_body"] = "b";
  // Has no body in any cached answer, so it is listed in the index but cannot be read.
  Value list_only = src_message("lo", "box@c.test", "no body");
  Value page = Value{{"total", 4}, {"items", Value::array({listed, colon, wrong_case, list_only})}};
  cache("a_b", "1-page", src_cached(page, t1));

  // An older detail gives the body, recipients and cc to the newer list copy.
  Value detail = src_message("m1", "box@c.test", "detail");
  detail["text_body"] = "line one\r\nline two\n";
  // The number 5 is no string and must disappear from the To line without spoiling its neighbours.
  detail["recipients"] = Value::array({"r1@x.test", 5, "r2@x.test"});
  detail["cc"] = Value::array({"c@x.test"});
  cache("a_b", "0-detail", src_cached(Value{{"message", detail}}, t0));

  // Equal cachedAt: the later key wins.
  Value eq_a = src_message("eq", "box@c.test", "first");
  eq_a["text_body"] = "A";
  Value eq_b = src_message("eq", "box@c.test", "second");
  eq_b["text_body"] = "B";
  cache("a_b", "2-eq", src_cached(Value{{"message", eq_a}}, t1));
  cache("a_b", "3-eq", src_cached(Value{{"message", eq_b}}, t1));

  // The neighbouring account "axb" (an "_" in a pattern would match it).
  Value theirs = src_message("ax", "box@c.test", "theirs");
  theirs["text_body"] = "secret";
  cache("axb", "1", src_cached(Value{{"message", theirs}}, t1));
  // Cut-off JSON, stored under "brk" alone so that the other mailboxes stay readable.
  put("mail-center:data:brk:cache:1", "{\"data\":");

  AppMessageSource source("center:a_b", store());
  // Subject, sender and date come from the newer list copy, To and the body from the older detail.
  // The CR and LF in the sender each become a space, hence the two spaces in "Ann  B", so the name
  // cannot start a new header line. The body keeps its mixed line endings.
  EXPECT_EQ(source.load_message("center:a_b:m1"),
            loaded_text("From: Ann  B <a@x.test>\r\n"
                        "To: r1@x.test, r2@x.test\r\n"
                        "Subject: listed\r\n"
                        "Date: 2026-01-02T03:04:05Z\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=UTF-8\r\n"
                        "\r\n"
                        "line one\r\nline two\n"));
  auto index = load_center_message_for_ai(store(), "center:a_b");
  ASSERT_TRUE(index) << index.error();
  // The cc from the detail is merged into the index although the text above has no Cc line.
  EXPECT_EQ((*index)["m1"]["cc"], Value::array({"c@x.test"}));
  std::vector<std::string> ids;
  for (const auto& [id, m] : *index) ids.push_back(id);
  // "x:y" and "wc" are missing: the one has a colon in its id, the other a mailbox in different
  // case. "lo" is included even without a body.
  EXPECT_EQ(ids, (std::vector<std::string>{"eq", "lo", "m1"}));
  // "3-eq" sorts after "2-eq", so its subject is the one that remains.
  EXPECT_NE(source.load_message("center:a_b:eq")->value().find("Subject: second\r\n"),
            std::string::npos);
  // These three references name the right mailbox but ids that are not in its index, which gives
  // an empty value and not an error.
  EXPECT_EQ(source.load_message("center:a_b:x:y"), loaded_none());
  EXPECT_EQ(source.load_message("center:a_b:wc"), loaded_none());
  EXPECT_EQ(source.load_message("center:a_b:ax"), loaded_none());
  // Here the message is known and only its body is missing, so the answer is an error that says
  // what to do.
  EXPECT_EQ(source.load_message("center:a_b:lo"),
            std::unexpected(std::string("message body not synchronized; open the message first")));
  // Another mailbox's reference, or a local id, through this source.
  for (const char* other : {"center:axb:ax", "L1"}) {
    EXPECT_EQ(source.load_message(other), std::unexpected(std::string(kCrossMailboxDenied)));
  }
  EXPECT_EQ(
      AppMessageSource("center:axb", store()).load_message("center:axb:ax")->value().substr(0, 6),
      "From: ");
  // One broken row makes the mailbox unreadable, with the reader's position.
  auto broken = AppMessageSource("center:brk", store()).load_message("center:brk:m");
  ASSERT_FALSE(broken);
  // Only the general form of the parser's position is matched, so the exact column may change.
  EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos) << broken.error();

  // The mailbox of a mail-center reference needs a cached body.
  EXPECT_EQ(load_ai_message_by_ref(store(), "center:a_b:m1"), "center:a_b");
  // Unlike load_message, which gives an empty value for an unknown id, the lookup by reference
  // treats it as an error.
  EXPECT_EQ(load_ai_message_by_ref(store(), "center:a_b:nope"),
            std::unexpected(std::string("message body not synchronized")));
  EXPECT_EQ(load_ai_message_in_scope(store(), "center:dis:m1").error(),
            AppError("AI_SCOPE_DENIED", "邮件来源不可用"));
  // The AI account readers reach the cache through the same path.
  AiAccountSource readers(db_path(), load_center_message_available);
  // Given the database path and the availability function, the readers must answer both references
  // just as load_ai_message_by_ref does above.
  EXPECT_EQ(readers.resolve_ai_message_mailbox("center:a_b:m1"), "center:a_b");
  EXPECT_EQ(readers.resolve_ai_message_mailbox("center:a_b:nope"),
            std::unexpected(std::string("message body not synchronized")));
}

}  // namespace
}  // namespace kiv::app
