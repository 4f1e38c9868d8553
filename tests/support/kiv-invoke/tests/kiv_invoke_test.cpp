// Whole commands through the real dispatcher, driven as a child process the
// way integration tests of later subsystems drive them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "app/build_info.h"
#include "base/json_value.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/child_process.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using kiv::json::Value;

struct Session {
  int exit_code;
  std::map<int, Value> answers;  // by id
  std::vector<Value> untagged;
  std::string err;
};

// Runs the requests on the test's home.
// `while_running` runs once the first answer is out, while the child still
// holds its store open.
class KivInvoke : public kiv::testing::InvokeFixture {
 protected:
  Session invoke(const std::vector<Value>& requests, std::vector<std::string> extra_args = {},
                 const std::function<void()>& while_running = {}) {
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    auto child = run_once(input, extra_args, while_running);
    Session s{child.exit_code, {}, {}, child.err};
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      Value v = Value::parse(line);
      if (v.contains("id") && v["id"].is_number_integer()) {
        s.answers[v["id"].get<int>()] = v;
      } else {
        s.untagged.push_back(v);
      }
    }
    return s;
  }
};

Value request(int id, std::string_view command, Value args = Value::object()) {
  return Value{{"id", id}, {"command", command}, {"args", std::move(args)}};
}

std::string rejection(const Session& s, int id) {
  auto it = s.answers.find(id);
  if (it == s.answers.end() || !it->second.contains("reject")) return "<no rejection>";
  return it->second["reject"].get<std::string>();
}

Value resolution(const Session& s, int id) {
  auto it = s.answers.find(id);
  if (it == s.answers.end() || !it->second.contains("resolve")) return "<no resolution>";
  return it->second["resolve"];
}

const Value kLimitRefused =
    Value::parse(R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"limit 上限 500"}})");
const Value kEmptyList = Value::parse(R"({"ok":true,"data":[]})");

TEST_F(KivInvoke, PingAndExactNameMatching) {
  auto s = invoke({request(1, "ping"), request(2, "Ping"), request(3, "ping "), request(4, "pin"),
                   request(5, "abc"), request(6, "ai_apply_rule_suggestion_x")});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(resolution(s, 1), Value::parse(R"({"ok":true,"data":"pong"})"));
  EXPECT_EQ(rejection(s, 2), "Command Ping not found");
  EXPECT_EQ(rejection(s, 3), "Command ping  not found");
  EXPECT_EQ(rejection(s, 4), "Command pin not found");
  EXPECT_EQ(rejection(s, 5), "Command abc not found");
  EXPECT_EQ(rejection(s, 6), "Command ai_apply_rule_suggestion_x not found");
}

TEST_F(KivInvoke, ArgumentDecodingRefusals) {
  Value base = {{"accountId", "a"}, {"folderId", "f"}, {"offset", 0}};
  auto with_limit = [&](Value limit) {
    Value args = base;
    args["limit"] = std::move(limit);
    return args;
  };
  auto s = invoke({
      request(1, "mail_list", base),
      request(2, "mail_list", with_limit(-1)),
      request(3, "mail_list", with_limit(1.5)),
      request(4, "mail_list", with_limit(4294967295u)),
      request(5, "mail_list", with_limit(4294967296u)),
      request(6, "mail_list", {{"offset", 0}}),  // the first declared missing key is named
      request(7, "mail_list", with_limit(nullptr)),
      request(8, "mail_get_body", {{"messageId", "m"}, {"allowRemote", nullptr}}),
      request(9, "oauth_gmail_login", {{"clientId", nullptr}}),
      request(10, "oauth_gmail_login", {{"clientId", 5}}),
      request(11, "mail_list",
              [&] {
                Value a = with_limit(10);
                a["unrelated"] = {1, 2};
                return a;
              }()),
      request(12, "mail_move", {{"messageIds", {"a"}}, {"destination", "spam"}}),
      request(13, "mail_mark", {{"messageIds", {"a", 7}}}),
      request(14, "ai_classify_correct", {{"messageId", "m"}, {"class", "important"}}),
      request(15, "compose_send",
              {{"accountId", "a"}, {"to", "t"}, {"subject", "s"}, {"body", "b"}, {"options", "x"}}),
  });
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(rejection(s, 1),
            "invalid args `limit` for command `mail_list`: command mail_list missing required key "
            "limit");
  EXPECT_EQ(rejection(s, 2),
            "invalid args `limit` for command `mail_list`: invalid value: integer `-1`, expected "
            "u32");
  EXPECT_EQ(rejection(s, 3),
            "invalid args `limit` for command `mail_list`: invalid type: floating point `1.5`, "
            "expected u32");
  EXPECT_EQ(resolution(s, 4), kLimitRefused);
  EXPECT_EQ(rejection(s, 5),
            "invalid args `limit` for command `mail_list`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(rejection(s, 6),
            "invalid args `accountId` for command `mail_list`: command mail_list missing required "
            "key accountId");
  EXPECT_EQ(rejection(s, 7),
            "invalid args `limit` for command `mail_list`: invalid type: null, expected u32");
  EXPECT_EQ(resolution(s, 8)["ok"], false);  // ran: null is absent for an optional flag
  EXPECT_EQ(resolution(s, 9)["ok"], false);
  EXPECT_EQ(rejection(s, 10),
            "invalid args `clientId` for command `oauth_gmail_login`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(resolution(s, 11), kEmptyList);
  EXPECT_EQ(rejection(s, 12),
            "invalid args `destination` for command `mail_move`: unknown variant `spam`, expected "
            "`trash` or `inbox`");
  EXPECT_EQ(rejection(s, 13),
            "invalid args `messageIds` for command `mail_mark`: invalid type: integer `7`, "
            "expected a string");
  // Ran: an absent sender is the message's stored one, and no message "m"
  // is stored.
  EXPECT_EQ(resolution(s, 14)["error"]["code"], "STORAGE");
  EXPECT_EQ(rejection(s, 15),
            "invalid args `options` for command `compose_send`: invalid type: string \"x\", "
            "expected struct ComposeOptions");
}

TEST_F(KivInvoke, BytesPayloadAndUnmanagedState) {
  Value bytes_list = {{"id", 1}, {"command", "mail_list"}, {"bytes", {1, 2, 3}}};
  Value bytes_ping = {{"id", 2}, {"command", "ping"}, {"bytes", {1}}};
  auto s = invoke({bytes_list, bytes_ping});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(rejection(s, 1),
            "invalid args `accountId` for command `mail_list`: command mail_list expected a value "
            "for key accountId but the IPC call used a bytes payload");
  EXPECT_EQ(resolution(s, 2)["data"], "pong");

  auto bare = invoke({request(1, "mail_list", {{"limit", 1}}), request(2, "ai_rebuild_progress"),
                      request(3, "ai_execution_reconcile", {{"reference", "r"}})},
                     {"--without-state"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(rejection(bare, 1),
            "state not managed for field `state` on command `mail_list`. You must call "
            "`.manage()` before using this command");
  // Takes no injected object, so it runs without the state.
  EXPECT_EQ(resolution(bare, 2)["ok"], true);
  EXPECT_EQ(resolution(bare, 2)["data"]["running"], false);
  EXPECT_EQ(rejection(bare, 3),
            "state not managed for field `state` on command `ai_execution_reconcile`. You must "
            "call `.manage()` before using this command");
}

TEST_F(KivInvoke, ShellCommandsAndUnbuiltEnvelopes) {
  auto s = invoke({request(1, "app_about"),
                   request(2, "open_external", {{"url", "  HTTPS://x.example/"}}),
                   request(3, "open_external", {{"url", "javascript:alert(1)"}}),
                   request(4, "ai_voice_disclosures"), request(5, "ai_list_rules"),
                   request(6, "open_external")});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  Value about = resolution(s, 1);
  ASSERT_EQ(about["ok"], true);
  std::vector<std::string> keys;
  for (const auto& [k, _] : about["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "commit", "copyright", "website"}));
  EXPECT_EQ(about["data"]["name"], "KIV Mail");
  EXPECT_EQ(about["data"]["version"], "0.3.0");
  EXPECT_EQ(about["data"]["commit"].get<std::string>().size(), 7u);
  EXPECT_EQ(resolution(s, 2), nullptr);
  EXPECT_NE(s.err.find("[kiv-invoke] open   HTTPS://x.example/"), std::string::npos);
  EXPECT_EQ(rejection(s, 3), "open: 不支持的链接类型：javascript:alert(1)");
  // Built now: without a signed-in account it asks for none.
  EXPECT_EQ(resolution(s, 4)["error"]["code"], "AUTH_INVALID_TOKEN");
  EXPECT_EQ(resolution(s, 5)["data"].size(), 25u);  // built now: the built-in rules
  EXPECT_EQ(rejection(s, 6),
            "invalid args `url` for command `open_external`: command open_external missing "
            "required key url");
}

TEST_F(KivInvoke, RefusesToRunWithoutATestDataDirectory) {
  auto child = kiv::testing::run_child({KIV_INVOKE_BIN}, {}, "");
  EXPECT_EQ(child.exit_code, 2);
  EXPECT_NE(child.err.find("XDG_DATA_HOME"), std::string::npos);
}

// The store is opened and migrated at start-up under the application's
// own directory; a fresh one lists no mail-center accounts.
TEST_F(KivInvoke, CenterAccountsOnAFreshStore) {
  const auto path = home();
  auto s = invoke({request(1, "center_accounts")});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  Value want = {
      {"ok", true},
      {"data", {{"accounts", Value::array()}, {"origin", kiv::app::mail_center_origin()}}}};
  EXPECT_EQ(resolution(s, 1), want);
  auto store = kiv::store::open_store_connection(kiv::testing::store_file_in(home()).string());
  ASSERT_TRUE(store) << kiv::mail::format_mail_error(store.error());
  EXPECT_EQ(*kiv::store::read_schema_version(*store), kiv::store::kSchemaVersion);
}

TEST_F(KivInvoke, CenterAccountsListsTheStoredAccounts) {
  const auto path = home();
  auto put = [&](std::string_view value) {
    auto store = kiv::store::open_and_migrate_store((path / "com.zembrik.mail").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(kiv::store::store_put_setting(*store, kiv::store::kCenterAccountsKey, value));
  };
  put(R"([{"id":"c1","connectionId":"k1","origin":"https://center.example","subject":"s1",)"
      R"("email":"a@center.example","displayName":"A","disabled":true,"blocked":false,"x":1},)"
      R"({"id":"c2","connectionId":"k1","origin":"https://center.example","subject":"s2",)"
      R"("email":"b@center.example","displayName":"B","disabled":false,"blocked":true}])");
  auto s = invoke({request(1, "center_accounts")});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  Value got = resolution(s, 1);
  ASSERT_EQ(got["ok"], true) << got.dump();
  // Every stored account, in stored order, disabled and blocked ones too.
  ASSERT_EQ(got["data"]["accounts"].size(), 2u);
  EXPECT_EQ(got["data"]["accounts"][0].dump(),
            R"({"id":"c1","connectionId":"k1","origin":"https://center.example","subject":"s1",)"
            R"("email":"a@center.example","displayName":"A","blocked":false,"disabled":true})");
  EXPECT_EQ(got["data"]["accounts"][1]["id"], "c2");

  for (std::string_view bad : {R"({"id":"c1"})", R"([{"id":"c1"}])",
                               R"([{"id":"c1","connectionId":"k","origin":"o","subject":"s",)"
                               R"("email":"e","displayName":"d","disabled":1,"blocked":false}])"}) {
    put(bad);
    auto failed = invoke({request(1, "center_accounts")});
    EXPECT_EQ(resolution(failed, 1), Value::parse(R"({"ok":false,"error":{"code":"STORAGE",)"
                                                  R"("message":"邮件中心操作失败，请重试。"}})"))
        << bad;
  }
}

TEST_F(KivInvoke, StartUpEndsWhenTheStoreCannotBeOpened) {
  const auto path = home();
  // The application's directory is a file, so the store cannot be created.
  ASSERT_TRUE(kiv::testing::write_file(path / "com.zembrik.mail", "not a directory"));
  auto s = invoke({request(1, "ping")});
  EXPECT_EQ(s.exit_code, 101);
  EXPECT_NE(s.err.find("Failed to setup app: storage error: "), std::string::npos) << s.err;
  EXPECT_TRUE(s.answers.empty());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

struct StoreModes {
  unsigned dir = 0, db = 0, wal = 0, shm = 0;
  bool operator==(const StoreModes&) const = default;
};

StoreModes store_modes(const std::filesystem::path& dir) {
  return {mode_of(dir), mode_of(dir / "kiv-mail.db"), mode_of(dir / "kiv-mail.db-wal"),
          mode_of(dir / "kiv-mail.db-shm")};
}

std::ostream& operator<<(std::ostream& out, const StoreModes& m) {
  return out << std::oct << "dir " << m.dir << " db " << m.db << " wal " << m.wal << " shm "
             << m.shm;
}

// Mail, drafts and Bcc copies are the user's alone, whatever the umask: the
// directory 0700, the database and its -wal and -shm 0600 while the program
// runs.
TEST_F(KivInvoke, AFreshStoreIsTheUsersAlone) {
  const auto path = home();
  const auto dir = path / "com.zembrik.mail";
  mode_t old_umask = ::umask(022);
  StoreModes running;
  auto s = invoke({request(1, "ping")}, {}, [&] { running = store_modes(dir); });
  ::umask(old_umask);
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(resolution(s, 1), Value::parse(R"({"ok":true,"data":"pong"})"));
  EXPECT_EQ(running, (StoreModes{0700, 0600, 0600, 0600}));
}

TEST_F(KivInvoke, AnExistingStoreIsTightenedAtOpen) {
  const auto path = home();
  const auto dir = path / "com.zembrik.mail";
  ASSERT_EQ(invoke({request(1, "ping")}).exit_code, 0);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::filesystem::permissions(dir / "kiv-mail.db", std::filesystem::perms(0644));
  StoreModes running;
  auto s = invoke({request(1, "ping")}, {}, [&] { running = store_modes(dir); });
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(running, (StoreModes{0700, 0600, 0600, 0600}));
}

// Nobody else's directory and no link is taken as the store's.
TEST_F(KivInvoke, StartUpEndsWhenTheStoreDirectoryIsALink) {
  const auto path = home();
  std::filesystem::create_directory(path / "elsewhere");
  std::filesystem::create_directory_symlink(path / "elsewhere", path / "com.zembrik.mail");
  auto s = invoke({request(1, "ping")});
  EXPECT_EQ(s.exit_code, 101);
  EXPECT_NE(s.err.find("Failed to setup app: storage error: cannot create "), std::string::npos)
      << s.err;
  EXPECT_FALSE(std::filesystem::exists(path / "elsewhere" / "kiv-mail.db"));
}

// A key in the wrong slot is not echoed back in the refusal.
TEST_F(KivInvoke, ArgumentRefusalsAreRedacted) {
  auto s = invoke({request(1, "mail_list",
                           {{"accountId", "a"},
                            {"folderId", "f"},
                            {"offset", 0},
                            {"limit", "sk-ant-api03-Zx9Yw8Vu7Ts6Rq5Po4"}})});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(rejection(s, 1),
            "invalid args `limit` for command `mail_list`: invalid type: string [redacted] "
            "expected u32");
}

}  // namespace

namespace network_settings {

Value save(int id, Value settings) {
  return request(id, "network_settings_save", Value{{"settings", std::move(settings)}});
}
Value proxy_data(std::string_view url) {
  return Value{{"ok", true}, {"data", Value{{"proxyUrl", url}}}};
}

TEST_F(KivInvoke, NetworkSettingsSaveTrimsStoresAndRefuses) {
  const Value refused = Value::parse(
      R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"Enter an HTTP CONNECT proxy URL without credentials"}})");
  std::vector<Value> requests = {
      request(1, "network_settings_get"),
      save(2, Value{{"proxyUrl", "  http://proxy.test:3128/ \t"}, {"extra", 1}}),
  };
  int id = 3;
  for (std::string_view bad :
       {"http://user:pw@proxy.test:3128", "https://proxy.test:3128", "HTTP://proxy.test:3128",
        "socks5://proxy.test:1080", "http://proxy.test:3128/path", "http://proxy.test:3128?q=1",
        "http://proxy.test:0"}) {
    requests.push_back(save(id++, Value{{"proxyUrl", bad}}));
  }
  requests.push_back(request(20, "network_settings_get"));
  requests.push_back(save(21, Value::object()));
  requests.push_back(save(22, "http://proxy.test"));
  requests.push_back(save(23, Value::array({"http://array.test:8080"})));
  requests.push_back(request(24, "network_settings_get"));
  auto s = invoke(requests);
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(resolution(s, 1), proxy_data(""));
  EXPECT_EQ(resolution(s, 2), proxy_data("http://proxy.test:3128/"));
  for (int i = 3; i < id; ++i) EXPECT_EQ(resolution(s, i), refused) << i;
  EXPECT_EQ(resolution(s, 20), proxy_data("http://proxy.test:3128/"));
  EXPECT_EQ(rejection(s, 21),
            "invalid args `settings` for command `network_settings_save`: missing field "
            "`proxyUrl`");
  EXPECT_NE(rejection(s, 22), "<no rejection>");
  EXPECT_EQ(resolution(s, 23), proxy_data("http://array.test:8080"));
  EXPECT_EQ(resolution(s, 24), proxy_data("http://array.test:8080"));

  // The value outlives the process; blank clears it.
  auto next = invoke({request(1, "network_settings_get"), save(2, Value{{"proxyUrl", "   "}}),
                      request(3, "network_settings_get")},
                     {});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(resolution(next, 1), proxy_data("http://array.test:8080"));
  EXPECT_EQ(resolution(next, 2), proxy_data(""));
  EXPECT_EQ(resolution(next, 3), proxy_data(""));
}

TEST_F(KivInvoke, NetworkSettingsWithoutStateAreRejectedByTheShell) {
  auto s = invoke({request(1, "network_settings_get")}, {"--without-state"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_NE(rejection(s, 1), "<no rejection>");
}

}  // namespace network_settings
