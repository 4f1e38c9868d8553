// The setup hook and the desktop integration it installs, against the
// headless desktop host.
#include "app/setup/setup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "app/ai/send/journal.h"
#include "app/ai/settings/execution.h"
#include "app/dispatch/command.h"
#include "app/setup/desktop_integration.h"
#include "app/shell/fake_desktop_host.h"
#include "app/sync/background_sync.h"
#include "app/tests/accounts/task_runner.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-core/store/schema.h"
#include "platform/tests/scoped_env.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;

// Runs the setup hook and the account origin resolver without a real desktop. The fixture gives
// the hook a fake host, a task runtime and a temporary data directory, and each test then reads
// what the hook left behind: objects in host.managed(), requests recorded in order, and the tray
// and deep-link handlers, which tests call by hand to play the user. Failure tests put a plain
// file where a directory is needed, or set an error on the host, and check how far start-up got.
// The origin cases need no host and run from a table.
struct NullApp : AppHandle {
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

// The host is built from app and runtime, so it is declared after them and destroyed before them.
// data_ is declared first and so is removed last, once the host is gone.
class SetupTest : public ::testing::Test {
 protected:
  // The store goes to a data directory of the test's own.
  void SetUp() override {
    // Created here and not in a constructor, so that a failed ASSERT skips the test body.
    auto dir = kiv::testing::TempDir::create("kiv-setup");
    ASSERT_TRUE(dir) << dir.error();
    data_.emplace(std::move(*dir));
    ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
  }
  // The variable belongs to the whole process; left set, it would point later tests at a deleted
  // directory.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  std::optional<kiv::testing::TempDir> data_;
  NullApp app;
  platform::AsyncRuntime runtime{{.workers = 2}};
  shell::FakeDesktopHost host{app, runtime};
  AppContext context{"com.zembrik.mail", "KIV Mail", "0.3.0"};
};

// The requests that bring the window forward, in order. Tests compare whole vectors, so a missing,
// extra or swapped step fails.
const std::vector<std::string> kShow = {"unminimize", "show", "focus"};

TEST_F(SetupTest, StartsBackgroundSyncAndStopsItOnRequest) {
  ASSERT_TRUE(app_setup(host, context));
  auto background = host.managed().get<sync::BackgroundSync>();
  ASSERT_NE(background, nullptr);
  stop_background_tasks(host.managed());
  stop_background_tasks(host.managed());  // a second stop does nothing
  background->pass();                     // nor does a pass after it
  EXPECT_TRUE(background->task_ids().empty());
}

TEST_F(SetupTest, RegistersTheStateThenTrayThenDeepLinks) {
  ASSERT_TRUE(app_setup(host, context));
  EXPECT_NE(host.managed().get<AppState>(), nullptr);
  // Equality fixes the order and also shows that set-up makes no other request, such as showing
  // the window.
  EXPECT_EQ(host.requests, (std::vector<std::string>{"tray", "deep-link"}));
  ASSERT_TRUE(host.tray);
  EXPECT_EQ(host.tray->id, "kiv-mail-tray");
  EXPECT_EQ(host.tray->tooltip, "KIV Mail");
  ASSERT_EQ(host.tray->items.size(), 2u);
  EXPECT_EQ(host.tray->items[0].id, "open");
  EXPECT_EQ(host.tray->items[0].text, "打开 KIV Mail");
  EXPECT_EQ(host.tray->items[1].id, "quit");
  EXPECT_EQ(host.tray->items[1].text, "退出");
  // A left click is kept for showing the window, which the icon handler does when the button is
  // released.
  EXPECT_FALSE(host.tray->menu_on_left_click);
}

TEST_F(SetupTest, OpensAndMigratesTheStoreFirst) {
  ASSERT_TRUE(app_setup(host, context));
  auto state = host.managed().get<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->store.path(), (data_->path() / "com.zembrik.mail" / "kiv-mail.db").string());
  // The first dereference below unwraps the lock result, the second reaches what the guard holds.
  auto guard = lock_store(state->store);
  ASSERT_TRUE(guard);
  EXPECT_EQ(*store::read_schema_version(**guard), store::kSchemaVersion);
}

TEST_F(SetupTest, StoreFailureEndsStartUpBeforeAnythingIsManaged) {
  // A plain file takes the name of the application's data directory, so no database can be opened
  // beneath it.
  ASSERT_TRUE(kiv::testing::write_file(data_->path() / "com.zembrik.mail", "a file"));
  auto result = app_setup(host, context);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().line().starts_with("Failed to setup app: storage error: "))
      << result.error().line();
  EXPECT_EQ(host.managed().get<AppState>(), nullptr);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(SetupTest, OpensThePrivateAiStoreBesideTheStore) {
  ASSERT_TRUE(app_setup(host, context));
  auto state = host.managed().get<AppState>();
  ASSERT_NE(state, nullptr);
  // The state holds the hooks through a more general type; the cast gives null if some other
  // implementation was installed.
  auto hooks = std::dynamic_pointer_cast<ai::AiBackend>(state->ai_hooks);
  ASSERT_NE(hooks, nullptr);
  const ai::AiHostInstallation* installation = hooks->host_installation();
  ASSERT_NE(installation, nullptr);
  EXPECT_EQ(installation->environment, "production");
  // Pointer equality: the AI back end and the state must share one account source, not hold two
  // equal ones.
  EXPECT_EQ(installation->account_source, state->ai_accounts);
  EXPECT_TRUE(std::filesystem::is_regular_file(data_->path() / "com.zembrik.mail" / "ai-execution" /
                                               "production.sqlite"));
}

TEST_F(SetupTest, SaysOnceAtStartWhenNoKeyringKeepsTheVaultKey) {
  // Nothing listens at this path, so the test gets no Secret Service even on a machine that runs
  // one.
  kiv::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              ("unix:path=" + (data_->path() / "no-bus").string()).c_str());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_setup(host, context));
  // Stopping and draining come before the capture is read, because a notice written from queued
  // work could otherwise be missed.
  stop_background_tasks(host.managed());
  runtime.shutdown();  // runs the queued blocking work to its end
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "[credentials] no Secret Service keeps the vault key: stored passwords, tokens and keys are "
      "protected by file permissions only\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The second search starts one character after the first hit, so it can find only a repeat.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST_F(SetupTest, PrivateAiStoreFailureEndsStartUpBeforeAnythingIsManaged) {
  const auto app = data_->path() / "com.zembrik.mail";
  std::filesystem::create_directories(app);
  // The application directory itself is usable here, so the failure comes from the AI store alone,
  // whose directory name is taken by a file.
  ASSERT_TRUE(kiv::testing::write_file(app / "ai-execution", "a file"));
  auto result = app_setup(host, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line(),
            "Failed to setup app: Private AI directory must not be an alias");
  EXPECT_EQ(host.managed().get<AppState>(), nullptr);
  EXPECT_TRUE(host.requests.empty());
}

// A journal whose first 36 bytes were overwritten: the window opens with
// the mail, the AI commands answer in the user's words, and moving the file
// aside gives a fresh journal the AI works with.
TEST_F(SetupTest, AnUnusableJournalLeavesTheMailClientStartingWithTheAiOff) {
  const auto private_dir = data_->path() / "com.zembrik.mail" / "ai-execution";
  const auto journal = private_dir / "production.sqlite";
  // A journal a crash left closed.
  std::filesystem::create_directories(private_dir);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
    // SQLite leaves a new database file empty until something is written, and an empty file would
    // have no header to damage.
    EXPECT_EQ(
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL;CREATE TABLE ai_execution_meta(key TEXT PRIMARY "
                     "KEY,value TEXT NOT NULL);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Closing the last connection folds the write-ahead log back into the main file, so no log is
    // left that could supply an intact first page.
    sqlite3_close(db);
  }
  // An SQLite file opens with a 16-byte format string. Overwriting 36 bytes destroys it, hence the
  // reason "file is not a database" below.
  const std::string damage(36, 'x');
  {
    auto bytes = kiv::testing::read_file(journal);
    ASSERT_TRUE(bytes);
    // Only the start is replaced; the file keeps its length and the rest of its content.
    ASSERT_TRUE(kiv::testing::write_file(journal, damage + bytes->substr(damage.size())));
  }
  ASSERT_TRUE(app_setup(host, context));
  auto state = host.managed().get<AppState>();
  ASSERT_NE(state, nullptr);
  // Deep links are registered last, so a handler here means the hook ran to its end despite the
  // journal.
  EXPECT_TRUE(host.deep_link);

  const auto answered = [](const Envelope& envelope) { return finish_envelope(envelope).text; };
  // The status is an object with file and reason while the journal is unusable, and null once it
  // works, as checked again after the move.
  EXPECT_EQ(answered(commands::ai_journal_status(*state)),
            R"({"ok":true,"data":{"file":")" + journal.string() +
                R"(","reason":"file is not a database"}})");
  EXPECT_EQ(
      answered(commands::ai_execution_facts(*state, std::nullopt)),
      R"({"ok":false,"error":{"code":"AI_HOST","message":"AI 功能已停用：AI 执行记录文件无法使用，请按窗口顶部的提示处理。"}})");

  // The move is asynchronous, so it runs on the fixture's runtime. The 60 seconds below are a
  // ceiling for a stuck run.
  testing::Running moving(runtime, commands::ai_journal_move_aside(*state));
  auto moved = moving.get(std::chrono::seconds(60));
  ASSERT_TRUE(moved);
  ASSERT_TRUE(moved->ok()) << moved->error().message;
  const std::string moved_to = moved->data()["movedTo"];
  // The damaged file is kept under its new name, not deleted. value_or turns an unreadable file
  // into a plain mismatch.
  EXPECT_EQ(kiv::testing::read_file(moved_to).value_or("").substr(0, damage.size()), damage);
  EXPECT_EQ(answered(commands::ai_journal_status(*state)), R"({"ok":true,"data":null})");
  // The same state object answers now, so the AI comes back without a second app_setup.
  EXPECT_EQ(answered(commands::ai_execution_facts(*state, std::nullopt)),
            R"({"ok":true,"data":[]})");
  // The mail store is where it was.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_->path() / "com.zembrik.mail" / "kiv-mail.db"));
  stop_background_tasks(host.managed());
}

TEST_F(SetupTest, TrayFailureFailsTheHookAfterTheStateIsManaged) {
  host.tray_error = "no status notifier";
  auto result = app_setup(host, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line(), "Failed to setup app: no status notifier");
  // Unlike the store failures, this one comes after the state is managed, so the state stays; deep
  // links come after the tray and are not reached.
  EXPECT_NE(host.managed().get<AppState>(), nullptr);
  EXPECT_FALSE(host.deep_link);
}

TEST_F(SetupTest, TrayMenuAndIcon) {
  ASSERT_TRUE(app_setup(host, context));
  // Drops the requests made by set-up, leaving only what the handlers ask for.
  host.requests.clear();
  host.tray_handlers.on_menu("something-else");
  // The accepted event is Click, Left, Up. Each of these four differs from it in one field: Down,
  // Right, DoubleClick, then Move. A handler that ignored any of the three fields would fail here.
  host.tray_handlers.on_icon({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down});
  host.tray_handlers.on_icon({TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up});
  host.tray_handlers.on_icon(
      {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up});
  host.tray_handlers.on_icon({TrayIconEvent::Kind::Move, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(host.requests.empty());
  EXPECT_FALSE(host.exit_code);

  host.tray_handlers.on_icon({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(host.requests, kShow);
  host.requests.clear();
  host.tray_handlers.on_menu("open");
  EXPECT_EQ(host.requests, kShow);
  host.tray_handlers.on_menu("quit");
  // The exit code is empty until an exit is requested, so this checks both that quit asked for one
  // and that its code is 0.
  EXPECT_EQ(host.exit_code, 0);
}

TEST_F(SetupTest, DeepLinkPayloads) {
  ASSERT_TRUE(app_setup(host, context));
  struct Case {
    std::string payload;
    bool shows;
  };
  // A payload counts as a whole: it must be a JSON array whose elements are all absolute URL
  // strings. One bad element refuses it even after a good one, while an empty array has nothing to
  // refuse and still shows the window. The scheme does not matter here, as the https element
  // shows.
  const std::vector<Case> cases = {
      {R"(["kivmail://open"])", true},
      {R"([])", true},
      {R"(["kivmail://a/b?c=d#e", "https://example.com/"])", true},
      {R"(["not a url"])", false},
      {R"(["kivmail://open", "relative/path"])", false},
      {R"(["kivmail://open", 3])", false},
      {R"("kivmail://open")", false},
      {R"({"url": "kivmail://open"})", false},
      {R"(["kivmail://open")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    host.requests.clear();
    host.deep_link(c.payload);
    EXPECT_EQ(host.requests, c.shows ? kShow : std::vector<std::string>{}) << c.payload;
  }
}

TEST_F(SetupTest, NoMainWindowMeansNothingIsShown) {
  ASSERT_TRUE(app_setup(host, context));
  // Cleared after set-up, so the handlers are registered as usual and must look for the window
  // when they are called.
  host.window = false;
  host.requests.clear();
  host.tray_handlers.on_menu("open");
  host.tray_handlers.on_icon({});
  host.deep_link("[]");
  EXPECT_TRUE(host.requests.empty());
}

TEST(AccountOriginTest, Cases) {
  const std::string builtin = "https://api.kiv.example";
  const std::string https_only =
      "Account API must be an HTTPS origin (HTTP is allowed on loopback only)";
  const std::string production = "Production build requires the approved production API";
  const std::string required = "Account API origin is required";
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // the origin, or the failure text
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin, true},
      {std::string("\xff\xfe"), builtin, true},
      {builtin, builtin, true},
      {builtin + "/", builtin, true},
      {"HTTPS://API.KIV.EXAMPLE/", builtin, true},
      {"https://api.kiv.example:443/", builtin, true},
      {"", required, false},
      {"api.kiv.example", required, false},
      {" " + builtin, required, false},
      {"http://api.kiv.example", https_only, false},
      {"http://localhost:8080", production, false},
      {"http://127.0.0.1/", production, false},
      {"http://[::1]:9/", production, false},
      {"https://other.example", production, false},
      {"https://api.kiv.example:8443", production, false},
      {builtin + "/v1", https_only, false},
      {builtin + "//", https_only, false},
      {builtin + "/?x=1", https_only, false},
      {builtin + "/#top", https_only, false},
      {"https://user@api.kiv.example", https_only, false},
      {"https://:pw@api.kiv.example", https_only, false},
      {"mailto:someone@api.kiv.example", https_only, false},
      {"ftp://api.kiv.example/", https_only, false},
  };
  for (const auto& c : cases) {
    auto got = resolve_account_api_origin(c.value, builtin);
    std::string label = c.value.value_or("<unset>");
    // Stops on a wrong outcome, so the next line reads the value or the error only when it exists.
    ASSERT_EQ(got.has_value(), c.ok) << label << " -> " << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << label;
  }
}

}  // namespace
}  // namespace kiv::app
