// `AccountConfig` in its JSON form and as rows of the accounts table.
#include <gtest/gtest.h>

#include <functional>

#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using json::Value;
using mail::AccountConfig;
using mail::AuthMethod;
using testing::StoreTest;

// The fields not set here keep their struct defaults, and the tests below pin those as ssl for
// IMAP, password sign-in, the system route, no proxy, no OAuth data, no signature and not
// disabled. `minimal_json` describes this same account and two tests compare against it, so a
// value changed here must change there and in the expected JSON text as well.
AccountConfig sample(std::string id = "acc-1") {
  AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Work";
  a.email = "me@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 587;
  a.smtpTls = mail::TlsMode::startTls;
  a.colorIndex = 3;
  return a;
}

// Leaves out `smtpRoute`, `useProxy`, `oauth` and `signature`, so reading it back as `sample()`
// proves that these four may be absent. It parses afresh on each call, which lets a caller edit
// its copy without touching the next case.
Value minimal_json() {
  return Value::parse(R"({"id":"acc-1","displayName":"Work","email":"me@example.test",
    "imapHost":"imap.example.test","imapPort":993,"imapTls":"ssl","smtpHost":"smtp.example.test",
    "smtpPort":587,"smtpTls":"startTls","authMethod":"password","colorIndex":3,"disabled":false})");
}

TEST(AccountConfigJson, WrittenWithAllKeysInOrder) {
  std::string out;
  mail::write_account_config(out, sample());
  // The whole text is compared, so key order, the lack of spaces and the explicit nulls for
  // `oauth` and `signature` are all part of the written form.
  EXPECT_EQ(out, R"({"id":"acc-1","displayName":"Work","email":"me@example.test",)"
                 R"("imapHost":"imap.example.test","imapPort":993,"imapTls":"ssl",)"
                 R"("smtpHost":"smtp.example.test","smtpPort":587,"smtpTls":"startTls",)"
                 R"("smtpRoute":"system","useProxy":false,"authMethod":"password","oauth":null,)"
                 R"("colorIndex":3,"signature":null,"disabled":false})");
  auto back = mail::read_account_config(Value::parse(out));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());

  // The second account moves the optional fields off their defaults. Its signature holds a line
  // break and non-ASCII letters, so the round trip also covers string escaping.
  AccountConfig full = sample();
  full.authMethod = AuthMethod::oAuth2;
  full.oauth = mail::OAuthMeta{mail::OAuthProvider::microsoft, "client", {"a", "b"}};
  full.signature = "-- \n署名";
  full.smtpRoute = mail::SmtpRoute::gmailDirect;
  full.useProxy = true;
  // The buffer still holds the first account's JSON, so it is emptied before being written to
  // again.
  out.clear();
  mail::write_account_config(out, full);
  EXPECT_NE(out.find(R"("oauth":{"provider":"microsoft","clientId":"client","scopes":["a","b"]})"),
            std::string::npos);
  EXPECT_EQ(*mail::read_account_config(Value::parse(out)), full);
}

// Each case edits a fresh copy of the minimal JSON and then expects either success or an error
// containing the given text. The match is on a part of the message, so the reader may add more
// around it.
TEST(AccountConfigJson, ReadingDefaultsAndRefusals) {
  auto defaults = mail::read_account_config(minimal_json());
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(*defaults, sample());

  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::string error;  // empty: accepted
  };
  // The number cases sit just past or well past the type's limit: 256 is one more than a u8 holds,
  // and 70000 is above the u16 maximum of 65535. Enum names are matched by exact case, so
  // `startTls` is accepted and `starttls` is not.
  const std::vector<Case> cases = {
      {"null oauth and signature",
       [](Value& v) {
         // For these two keys null means the same as leaving them out. `smtpRoute` differs: it may
         // be absent, but the last case shows that null is refused.
         v["oauth"] = nullptr;
         v["signature"] = nullptr;
       },
       ""},
      {"unknown key",
       [](Value& v) {
         // Unknown keys are ignored whatever their value, so JSON with additional fields still
         // loads.
         v["thumbnail"] = Value::array({1, 2});
       },
       ""},
      {"no colorIndex", [](Value& v) { v.erase("colorIndex"); }, "missing field `colorIndex`"},
      {"no id nor email",
       [](Value& v) {
         // With two fields missing the error names `id`, the earlier one in key order.
         v.erase("id");
         v.erase("email");
       },
       "missing field `id`"},
      {"SSL in capitals", [](Value& v) { v["imapTls"] = "SSL"; }, "unknown variant `SSL`"},
      {"starttls lower case", [](Value& v) { v["smtpTls"] = "starttls"; },
       "unknown variant `starttls`"},
      {"port too big", [](Value& v) { v["smtpPort"] = 70000; }, "expected u16"},
      {"colour too big", [](Value& v) { v["colorIndex"] = 256; }, "expected u8"},
      {"oauth2 lower case", [](Value& v) { v["authMethod"] = "oauth2"; },
       "unknown variant `oauth2`"},
      {"oauth without scopes",
       [](Value& v) {
         // `oauth` itself may be null or absent, but once it is an object its `scopes` must be
         // there.
         v["oauth"] = Value{{"provider", "gmail"}, {"clientId", "c"}};
       },
       "missing field `scopes`"},
      {"route null", [](Value& v) { v["smtpRoute"] = nullptr; }, "invalid type: null"},
  };
  for (const auto& c : cases) {
    Value v = minimal_json();
    c.edit(v);
    auto read = mail::read_account_config(v);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().message.find(c.error), std::string::npos)
          << c.name << ": " << read.error().message;
    }
  }
  // An array is not refused as a wrong type but for its length. The 16 elements in the message
  // match the 16 keys that the writer puts out, so a new config field changes this text too.
  auto array = mail::read_account_config(Value::array({"acc-1"}));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message,
            "invalid length 1, expected struct AccountConfig with 16 elements");
}

class Accounts : public StoreTest {};

TEST_F(Accounts, UpsertAndListRoundTrip) {
  // A store without accounts gives a successful, empty list, not an error.
  auto empty = store_list_accounts(store());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The accounts are written in the order b, a, c and expected back as a, b, c, so the listing
  // does not follow insertion order.
  AccountConfig oauth = sample("b");
  oauth.authMethod = AuthMethod::oAuth2;
  oauth.oauth = mail::OAuthMeta{mail::OAuthProvider::microsoft, "client-1", {"s1", "s2"}};
  oauth.signature = "sig";
  oauth.disabled = true;
  oauth.useProxy = true;
  AccountConfig app = sample("a");
  app.authMethod = AuthMethod::gmailAppPassword;
  app.smtpRoute = mail::SmtpRoute::gmailDirect;
  for (const auto& a : {oauth, app, sample("c")}) ASSERT_TRUE(store_upsert_account(store(), a));
  // The table spells this method `oauth2`, while the JSON reader refuses that same spelling. The
  // two forms have separate name mappings and can't share one.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM accounts WHERE auth_method='oauth2'"), 1);

  auto listed = store_list_accounts(store());
  ASSERT_TRUE(listed) << format_mail_error(listed.error());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], app);
  // Only the client id of the OAuth data is kept.
  AccountConfig want = oauth;
  // Microsoft and two scopes went in, but gmail and no scopes come out. The signature, the
  // disabled flag and the proxy flag do survive, as `want` takes them from the written account.
  want.oauth = mail::OAuthMeta{mail::OAuthProvider::gmail, "client-1", {}};
  EXPECT_EQ((*listed)[1], want);
  EXPECT_EQ((*listed)[2], sample("c"));
}

// The second upsert has to update the row in place. Replacing it by delete and insert would take
// the folder and message along, since they depend on the account.
TEST_F(Accounts, UpsertKeepsDependentRows) {
  ASSERT_TRUE(store_upsert_account(store(), sample()));
  testing::add_folder(store(), "f1", "acc-1", "INBOX", "inbox");
  testing::add_message(store(), {.id = "m1", .account = "acc-1", .folder = "f1", .subject = "x"});
  AccountConfig changed = sample();
  changed.email = "new@example.test";
  ASSERT_TRUE(store_upsert_account(store(), changed));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(store_list_accounts(store())->front().email, "new@example.test");
}

// The rows are damaged through raw SQL to show how the listing treats odd values. TLS names fall
// back to ssl, while an unknown auth method, an integer out of range or a wrong column type fails
// the listing.
TEST_F(Accounts, RowReadingRules) {
  struct Case {
    std::string name;
    std::string update;  // applied to the one account row
    std::string error;   // empty: the listing succeeds
  };
  // The index in an error counts the listed columns from 0, so 4 is the IMAP port, 7 the SMTP port
  // and 10 the colour; reordering the columns changes these texts. The x in `x587` matters because
  // SQLite would turn a plain '587' into a number in an integer column.
  const std::vector<Case> cases = {
      {"STARTTLS in capitals reads as ssl", "imap_tls='STARTTLS', smtp_tls='starttls'", ""},
      {"auth method case", "auth_method='OAuth2'", "Invalid auth_method \"OAuth2\""},
      {"colour 256", "color_index=256", "Integer 256 out of range at index 10"},
      {"negative port", "imap_port=-1", "Integer -1 out of range at index 4"},
      {"port as text", "smtp_port='x587'", "Invalid column type Text at index: 7"},
      {"disabled 2 is true", "disabled=2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting over with a new row keeps one case's damage out of the next. It also leaves a
    // single row, so the UPDATE needs no WHERE.
    exec("DELETE FROM accounts");
    ASSERT_TRUE(store_upsert_account(store(), sample()));
    exec("UPDATE accounts SET " + c.update);
    auto listed = store_list_accounts(store());
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << format_mail_error(listed.error());
      EXPECT_EQ(listed->front().imapTls, mail::TlsMode::ssl);
      // Only the first case touches the TLS columns, and there the lower-case `starttls` becomes
      // ssl as well. In the other accepted case the stored `startTls` must still be read as such.
      EXPECT_EQ(listed->front().smtpTls,
                c.update.starts_with("imap_tls") ? mail::TlsMode::ssl : mail::TlsMode::startTls);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().kind, mail::MailErrorKind::Storage);
      EXPECT_NE(listed.error().detail.find(c.error), std::string::npos) << listed.error().detail;
    }
  }
  // The loop checks only the TLS modes, so the claim that 2 counts as true is checked here.
  exec("UPDATE accounts SET disabled=2, imap_tls='ssl'");
  EXPECT_TRUE(store_list_accounts(store())->front().disabled);
}

TEST_F(Accounts, DeleteRemovesEverythingThatDependsOnTheAccount) {
  ASSERT_TRUE(store_upsert_account(store(), sample("gone")));
  ASSERT_TRUE(store_upsert_account(store(), sample("kept")));
  testing::add_folder(store(), "f1", "gone", "INBOX");
  testing::add_folder(store(), "f2", "kept", "INBOX");
  testing::add_message(store(),
                       {.id = "m1", .account = "gone", .folder = "f1", .subject = "alpha report"});
  testing::add_message(store(),
                       {.id = "m2", .account = "kept", .folder = "f2", .subject = "beta report"});
  // Each table gets a row tied to the deleted account, directly or through message m1, because an
  // empty table would pass the checks below without proving anything. Only `pending_ops` also gets
  // a row for the other account here.
  exec(R"sql(
    INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('a1', 'm1', 'x.pdf', 'application/pdf');
    INSERT INTO message_bodies (message_pk) VALUES ('m1');
    INSERT INTO ai_vectors (message_pk, model, vec) VALUES ('m1', 'e', x'00000000');
    INSERT INTO message_labels (message_pk, label) VALUES ('m1', 'important');
    INSERT INTO label_corrections (message_pk, from_addr, new_label) VALUES ('m1', 'x', 'y');
    INSERT INTO unsubscribe_headers (message_pk) VALUES ('m1');
    INSERT INTO confirmed_message_moves (message_pk, uid_validity, confirmed_at) VALUES ('m1', 1, 1);
    INSERT INTO local_removals (message_pk, uid_validity, removed_at) VALUES ('m1', 1, 1);
    INSERT INTO local_drafts (id, account_id) VALUES ('d1', 'gone');
    INSERT INTO outgoing_attachments (id, account_id, filename, mime, content) VALUES ('o1', 'gone', 'f', 'm', x'');
    INSERT INTO sent_archives (id, account_id, raw, state, updated_at) VALUES ('s1', 'gone', 'raw', 'pending', 1);
    INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('p1', 'gone', 'flags', 1, 'f1');
    INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('p2', 'kept', 'flags', 1, 'f2');
    INSERT INTO ai_events (id, start_at, source_message) VALUES ('e1', 1, 'm1');
    INSERT INTO ai_commitments (id, message_id) VALUES ('c1', 'm1');
    INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('r1', 'gone', 'from_addr', 'x', 'y');
    INSERT INTO ai_settings (key, value) VALUES ('gmail_app_password_ai_consent:v2:gone', '{}');
  )sql");

  ASSERT_TRUE(store_delete_account(store(), "gone"));
  for (std::string table :
       {"folders", "messages", "attachments", "message_bodies", "ai_vectors", "message_labels",
        "label_corrections", "unsubscribe_headers", "confirmed_message_moves", "local_removals",
        "local_drafts", "outgoing_attachments", "sent_archives"}) {
    // The other account keeps its folder and message.
    int kept = table == "folders" || table == "messages" ? 1 : 0;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM " + table), kept) << table;
  }
  // The full-text rows of the deleted account go; the other account's stay.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 1);
  // Both subjects contain "report", so the search uses the words that differ to tell whose row
  // survived.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'alpha'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'beta'"), 1);
  // Queued operations go with the account (matched exactly, the other
  // account's stay); the other rows without a foreign key remain.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_ops WHERE account_id='gone'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_ops WHERE account_id='kept'"), 1);
  // Each of these tables had exactly one row, belonging to the deleted account or its message. A
  // count of 1 therefore means that the row outlived the account it refers to.
  for (std::string table : {"ai_events", "ai_commitments", "label_rules", "ai_settings"}) {
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM " + table), 1) << table;
  }

  // Deleting an unknown id is a success that changes nothing.
  ASSERT_TRUE(store_delete_account(store(), "no-such-account"));
  EXPECT_EQ(store_list_accounts(store())->size(), 1u);
}

TEST_F(Accounts, FailedDeleteRemovesNothing) {
  ASSERT_TRUE(store_upsert_account(store(), sample("gone")));
  testing::add_folder(store(), "f1", "gone", "INBOX");
  testing::add_message(store(),
                       {.id = "m1", .account = "gone", .folder = "f1", .subject = "alpha"});
  // A trigger makes the account delete fail after the full-text rows went.
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto refused = store_delete_account(store(), "gone");
  ASSERT_FALSE(refused);
  // The text raised by the trigger arrives unchanged as the storage error's detail.
  EXPECT_EQ(refused.error(), mail::MailError::storage("kept"));
  // RAISE(ABORT) undoes only the statement that failed. The full-text row can be back only if the
  // earlier deletes share a transaction with the account delete and are rolled back with it.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'alpha'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM accounts"), 1);
}

}  // namespace
}  // namespace kiv::store
