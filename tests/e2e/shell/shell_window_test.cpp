// The real kiv-mail window: WebKitWebDriver launches it with the automation
// launch setting and drives the page; other launches go beside it on the
// same display and session bus. Run by CTest under xvfb-run and
// dbus-run-session (see CMakeLists.txt).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/web_process_options.h"
#include "base/json_value.h"
#include "mail-core/store/schema.h"
#include "tests/e2e/support/held_ports.h"
#include "tests/e2e/support/start_steps.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_session.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/wire_client.h"

namespace {

namespace fs = std::filesystem;
using kiv::e2e::eventually;
using kiv::e2e::HeldPorts;
using kiv::e2e::holds;
using kiv::e2e::invoke_script;
using kiv::e2e::mail_binary;
using kiv::e2e::read_file;
using kiv::json::Value;
using kiv::testing::ChildProcess;
using namespace std::chrono_literals;

// This suite's screenshots, beside its own build files.
const fs::path kScreenshots = fs::path(KIV_E2E_OUT) / "shell";

// The window under WebDriver, started from this build's kiv-mail.
class Driver : public kiv::e2e::Driver {
 public:
  bool start(const std::vector<std::string>& environment, const fs::path& log) {
    return kiv::e2e::Driver::start(environment, log, mail_binary(KIV_MAIL_BIN));
  }
};

// The tests drive windows of their own (several launches, a launcher of
// their own); the fixture's root, session and end of the program are
// WindowSuite's.
class ShellWindowUi : public kiv::e2e::WindowSuite {
 protected:
  ShellWindowUi() : WindowSuite("kiv-shell-e2e", KIV_E2E_OUT "/shell") {}

  std::vector<std::string> env(bool automation) const { return session_->env(automation); }

  std::expected<kiv::testing::CommandResult, std::string> run_mail(
      std::vector<std::string> args, std::vector<std::string> environment) {
    args.insert(args.begin(), mail_binary(KIV_MAIL_BIN));
    // A sanitizer build's start on a loaded machine took over 30 s.
    return kiv::testing::run_command(args, environment, 180s);
  }

  std::string gdbus(const std::vector<std::string>& args) { return session_->gdbus(args); }
  std::string activate(const std::string& action, const std::string& parameters = "[]") {
    return session_->activate(action, parameters);
  }
  bool running_on_bus() { return session_->running_on_bus(); }

  // The window's store, made before launch with `sql` run in it.
  fs::path store_dir() const { return root() / "data" / "com.zembrik.mail"; }
  std::optional<kiv::store::MailStore> seed_store(const std::string& sql) {
    fs::create_directories(store_dir());
    auto store = kiv::store::open_and_migrate_store(store_dir().string());
    EXPECT_TRUE(store);
    if (!store) return std::nullopt;
    auto ran = kiv::store::execute_batch(*store, sql);
    EXPECT_TRUE(ran);
    if (!ran) return std::nullopt;
    return std::move(*store);
  }

  // One account that can send (to nowhere) and no mail, in the store made
  // before launch.
  bool seed_sender_account() {
    return seed_store(
               "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
               "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
               "('a','Sender','sender@example.test','127.0.0.1',9,'ssl','127.0.0.1',9,'ssl',"
               "'password')")
        .has_value();
  }

  // One account with one unread HTML message "Links inside" whose body is
  // `html`, in the store made before launch.
  bool seed_html_message(const std::string& html) {
    auto store = seed_store(
        "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
        "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
        "('a','Reader','reader@example.test','127.0.0.1',9,'ssl','127.0.0.1',9,'ssl','password');"
        "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity, "
        "unread_count, total_count) VALUES ('a:INBOX','a','INBOX','INBOX','inbox',1,1,1);"
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "date, seen) VALUES ('a:a:INBOX:1','a','a:INBOX',1,'Links inside','Sender',"
        "'s@example.test','2026-12-01T10:00:00Z',0)");
    if (!store) return false;
    const std::string raw =
        "From: Sender <s@example.test>\r\nSubject: Links inside\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n" +
        html + "\r\n";
    auto stmt = kiv::store::prepare(*store, "UPDATE messages SET raw=?1 WHERE id='a:a:INBOX:1'");
    EXPECT_TRUE(stmt);
    if (!stmt) return false;
    stmt->bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    return static_cast<bool>(stmt->run());
  }

  // Opens the window on the seeded message and switches into its body frame.
  ::testing::AssertionResult open_seeded_message(Driver& driver) {
    if (!kiv::e2e::open_window(driver, env(true), root() / "driver.log",
                               mail_binary(KIV_MAIL_BIN))) {
      return ::testing::AssertionFailure() << "no window: " << read_file(root() / "driver.log");
    }
    if (!eventually([&] {
          return driver.execute("return !!document.querySelector('[role=option]');") == true;
        })) {
      return ::testing::AssertionFailure() << "no message row";
    }
    if (!driver.click("[role=option]")) return ::testing::AssertionFailure() << "no click";
    if (!eventually([&] {
          return driver.execute("return !!document.querySelector('iframe[sandbox]');") == true;
        })) {
      return ::testing::AssertionFailure()
             << driver.execute("return document.body.innerText;").dump();
    }
    return ::testing::AssertionSuccess();
  }
};

::testing::AssertionResult open_window(Driver& driver, const std::vector<std::string>& environment,
                                       const fs::path& log) {
  return kiv::e2e::open_window(driver, environment, log, mail_binary(KIV_MAIL_BIN));
}

// WebKitWebDriver frees the inspector port it picks before the browser binds
// it. Here the first launch finds that port held by another process, as
// happens when a parallel test takes it: the window is opened by a second
// launch, not lost.
TEST_F(ShellWindowUi, ATakenInspectorPortIsGotOverByAnotherLaunch) {
  const fs::path first = root() / "first-launch";
  const fs::path held = root() / "port-held";
  const fs::path launcher = root() / "launch-after-a-taken-port";
  std::ofstream(launcher)
      << "#!/bin/sh\n"
         "if [ ! -e '"
      << first.string()
      << "' ]; then\n"
         "  touch '"
      << first.string()
      << "'\n"
         "  python3 -c 'import socket,sys,time\n"
         "host, port = sys.argv[1].rsplit(\":\", 1)\n"
         "s = socket.socket(); s.bind((host, int(port))); s.listen()\n"
         "open(sys.argv[2], \"w\").close(); time.sleep(300)' \"$WEBKIT_INSPECTOR_SERVER\" '"
      << held.string()
      << "' &\n"
         "  for i in $(seq 300); do [ -e '"
      << held.string()
      << "' ] && break; sleep 0.1; done\n"
         "fi\n"
         "exec '"
      << mail_binary(KIV_MAIL_BIN) << "' \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  kiv::e2e::Driver driver;
  ASSERT_TRUE(kiv::e2e::open_window(driver, env(true), root() / "driver.log", launcher.string()));
  EXPECT_TRUE(fs::exists(held)) << "the first launch did not hold the port";
  const std::string log = read_file(root() / "driver.log");
  const std::string refused = "Failed to start remote inspector server";
  const auto at = log.find(refused);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(refused, at + 1), std::string::npos) << log;
  EXPECT_EQ(driver.execute("return location.href;"), "kiv://localhost/index.html");
}

TEST_F(ShellWindowUi, DrivenThroughWebDriver) {
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  EXPECT_EQ(driver.execute("return location.href;"), "kiv://localhost/index.html");

  // Commands through the dispatcher: the envelope, and the shell's refusals.
  EXPECT_EQ(driver.execute_async(invoke_script("window.__KIV_BRIDGE__.invoke('ping')")),
            (Value{{"resolved", {{"ok", true}, {"data", "pong"}}}}));
  EXPECT_EQ(driver.execute_async(invoke_script("window.__KIV_BRIDGE__.invoke('no_such_command')")),
            (Value{{"rejected", "Command no_such_command not found"}}));
  Value bad = driver.execute_async(
      invoke_script("window.__KIV_BRIDGE__.invoke('open_external', {url: 42})"));
  ASSERT_TRUE(bad.contains("rejected")) << bad.dump();
  // A message that does not come from the injected script is refused and
  // never answered: the shell logs the refusal, and a ping sent after it is
  // answered while the forged call still is not.
  Value forged = driver.execute_async(R"JS(
    window.webkit.messageHandlers.kiv.postMessage(
        JSON.stringify({kind: "invoke", name: "ping", call: "feed:1"}));
    window.__KIV_BRIDGE__.invoke("ping").then((v) => done(v), (e) => done(String(e)));)JS");
  EXPECT_EQ(forged, (Value{{"ok", true}, {"data", "pong"}}));
  EXPECT_TRUE(eventually([&] {
    return read_file(root() / "driver.log")
               .find(
                   "a bridge message was refused: the bridge refuses a message that is not "
                   "from the application page") != std::string::npos;
  })) << read_file(root() / "driver.log");

  // An event emitted by the back end on a worker thread reaches a listener;
  // after unlisten it no longer does.
  Value listened = driver.execute_async(R"JS(
    window.__got = [];
    window.__KIV_BRIDGE__.listen("test://event", (e) => window.__got.push(e))
      .then((unlisten) => { window.__unlisten = unlisten; done(typeof unlisten); },
            (e) => done(String(e)));)JS");
  EXPECT_EQ(listened, "function");
  activate("automation-emit", R"([<("test://event", '{"n": 1, "text": "新邮件"}')>])");
  ASSERT_TRUE(eventually([&] { return driver.execute("return window.__got.length;") == 1; }));
  EXPECT_EQ(driver.execute("return window.__got[0];"),
            (Value{{"event", "test://event"}, {"payload", {{"n", 1}, {"text", "新邮件"}}}}));
  driver.execute("window.__unlisten(); return null;");
  // Events arrive in the order they were emitted, so once a later one has
  // arrived the one sent to the removed listener has been delivered, or not.
  EXPECT_EQ(driver.execute_async(R"JS(
    window.__barrier = 0;
    window.__KIV_BRIDGE__.listen("test://barrier", () => window.__barrier++)
      .then((unlisten) => done(typeof unlisten), (e) => done(String(e)));)JS"),
            "function");
  activate("automation-emit", R"([<("test://event", '2')>])");
  activate("automation-emit", R"([<("test://barrier", '3')>])");
  ASSERT_TRUE(eventually([&] { return driver.execute("return window.__barrier;") == 1; }));
  EXPECT_EQ(driver.execute("return window.__got.length;"), 1);

  // The page's policy came with it and is enforced: no inline script, no
  // plain-http image; the policy admits the served bundle by its digest.
  Value policy = driver.execute_async(R"JS(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.head.appendChild(s);
    const img = new Image();
    img.src = "http://127.0.0.1:9/x.png";
    document.body.appendChild(img);
    (async () => {
      const page = await fetch("/index.html");
      const csp = page.headers.get("content-security-policy");
      const src = document.querySelector("script[type=module]").getAttribute("src");
      const bundle = await (await fetch(src)).arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bundle));
      const hash = "'sha256-" + btoa(String.fromCharCode(...digest)) + "'";
      const fallback = await (await fetch("/No/Such/Path")).text();
      // Violations are reported as events after the refusal: wait for both kinds, bounded.
      const reported = (kind) => violations.some((v) => v.startsWith(kind));
      for (const until = Date.now() + 20000; !(reported("script-src") && reported("img-src")) && Date.now() < until;)
        await new Promise((r) => setTimeout(r, 50));
      done({inline: window.__inline === undefined, violations, csp, admitsBundle: csp.includes(hash),
            fallbackIsPage: fallback.includes('<div id="root">')});
    })().catch((e) => done({error: String(e)}));)JS");
  ASSERT_FALSE(policy.contains("error")) << policy.dump();
  EXPECT_TRUE(policy["inline"].get<bool>());
  EXPECT_TRUE(policy["admitsBundle"].get<bool>()) << policy.dump();
  EXPECT_TRUE(policy["fallbackIsPage"].get<bool>());
  EXPECT_TRUE(policy["csp"].get<std::string>().starts_with(
      "default-src 'self'; script-src 'self' kiv://localhost/link-catcher.js 'sha256-"));
  std::string violations = policy["violations"].dump();
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("img-src"), std::string::npos) << violations;

  // Window operations answer; the screenshot shows the page as rendered.
  EXPECT_EQ(driver.execute_async(invoke_script("window.__KIV_BRIDGE__.window.isMaximized()")),
            (Value{{"resolved", false}}));
  std::string png = driver.screenshot_png();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(kScreenshots / "kiv-mail-window.png", std::ios::binary) << png;

  // Closing hides the window and the program stays; a deep link launched
  // beside it shows the same page again, and that launch ends at once.
  driver.execute_async(invoke_script("window.__KIV_BRIDGE__.window.close()"));
  EXPECT_TRUE(
      eventually([&] { return driver.execute("return document.visibilityState;") == "hidden"; }));
  driver.execute("window.__marker = 'same page'; return null;");
  auto second = run_mail({"kivmail://open/inbox"}, env(false));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->output;
  EXPECT_TRUE(
      eventually([&] { return driver.execute("return document.visibilityState;") == "visible"; }));
  EXPECT_EQ(driver.execute("return window.__marker;"), "same page");

  // The tray's quit item ends the program.
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// Long commands kept in flight while nothing else crosses the bridge, some
// sent by a page that a reload then replaces, answered late (after WebKit
// has let go of the script context it read their messages into, which it
// does once no message has come for ten seconds) and in an order of the
// test's choosing: each answer reaches the page that asked, in that order,
// and the window stays up.
TEST_F(ShellWindowUi, LongCommandsAnsweredLateOutOfOrderAndAcrossAReload) {
  constexpr int kOld = 8;   // sent by the page that is reloaded
  constexpr int kNew = 8;   // sent by the page after the reload
  constexpr int kMore = 8;  // a second round in the same page
  HeldPorts held(kOld + kNew + kMore);
  ASSERT_TRUE(held.ok());
  auto closed = kiv::testing::free_port();
  ASSERT_TRUE(closed) << closed.error();
  const fs::path log = root() / "driver.log";
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), log));

  // One account check per held port: its IMAP side is refused at once, its
  // SMTP side waits for the port's greeting. Answers are kept in arrival order.
  const std::string send_checks = R"JS(
    const [ports, first, closed] = arguments;
    // The page's own list: a replaced page's late callbacks still run, and
    // "window" in them is the new page's.
    const answers = (window.__answers = window.__answers || []);
    ports.forEach((port, k) => {
      const cfg = {id: "held", displayName: "Held", email: "held@example.test",
        imapHost: "127.0.0.1", imapPort: closed, imapTls: "startTls",
        smtpHost: "127.0.0.1", smtpPort: port, smtpTls: "startTls", authMethod: "password",
        oauth: null, colorIndex: 0, signature: null, disabled: false};
      window.__KIV_BRIDGE__.invoke("account_check", {cfg, password: "held-secret"}).then(
        (v) => answers.push({i: first + k, smtp: v && v.ok && v.data.smtp ? v.data.smtp.code : v}),
        (e) => answers.push({i: first + k, rejected: String(e && e.message || e)}));
    });
    return ports.length;)JS";
  auto send = [&](int first, int count) {
    Value ports = Value::array();
    for (int i = first; i < first + count; ++i) ports.push_back(held.port(i));
    return driver.execute(send_checks, Value::array({ports, first, *closed}));
  };
  auto all_held = [&](int first, int count) {
    return eventually(
        [&] {
          for (int i = first; i < first + count; ++i) {
            if (!held.accepted(i)) return false;
          }
          return true;
        },
        60s);
  };

  ASSERT_EQ(send(0, kOld), kOld);
  ASSERT_TRUE(all_held(0, kOld)) << read_file(log);
  driver.execute("window.__reloaded = false; setTimeout(() => location.reload(), 0); return null;");
  ASSERT_TRUE(eventually(
      [&] {
        return driver.execute(
                   "return window.__reloaded === undefined && document.readyState === 'complete' "
                   "&& !!window.__KIV_BRIDGE__ && "
                   "!!document.querySelector('[data-testid=app-shell]');") == true;
      },
      60s))
      << read_file(log);
  ASSERT_EQ(send(kOld, kNew), kNew);
  ASSERT_TRUE(all_held(kOld, kNew)) << read_file(log);
  // Answers late (past WebKit's ten idle seconds, however long the sending
  // took), one port at a time in `order`; each answer of this page is
  // awaited before the next port lets go, so the page's order is `order`'s.
  Value expected = Value::array();
  auto answer_late = [&](std::initializer_list<int> order, int first_of_page) {
    std::this_thread::sleep_for(15s);
    for (int i : order) {
      held.release(i);
      if (i < first_of_page) continue;
      expected.push_back(i);
      if (!eventually(
              [&] {
                return driver.execute("return window.__answers.some((a) => a.i === arguments[0]);",
                                      Value::array({i})) == true;
              },
              30s)) {
        return ::testing::AssertionFailure() << "no answer for check " << i;
      }
    }
    return ::testing::AssertionSuccess();
  };
  // Old and new interleaved, neither in the order sent.
  ASSERT_TRUE(answer_late({13, 2, 8, 15, 6, 10, 0, 14, 4, 9, 11, 1, 7, 12, 3, 5}, kOld))
      << read_file(log);
  // A second round in the same page, answered last to first.
  ASSERT_EQ(send(kOld + kNew, kMore), kMore);
  ASSERT_TRUE(all_held(kOld + kNew, kMore)) << read_file(log);
  ASSERT_TRUE(answer_late({23, 22, 21, 20, 19, 18, 17, 16}, kOld)) << read_file(log);

  const Value answers = driver.execute("return window.__answers;");
  ASSERT_TRUE(answers.is_array()) << answers.dump() << read_file(log);
  Value arrived = Value::array();
  for (const Value& a : answers) {
    arrived.push_back(a["i"]);
    // The SMTP side's failure, answered as data: the port closed unanswered.
    EXPECT_TRUE(a.contains("smtp") && a["smtp"].is_string() &&
                !a["smtp"].get<std::string>().empty())
        << a.dump();
  }
  EXPECT_EQ(arrived, expected);

  // The window is still there and answers at once.
  EXPECT_EQ(driver.execute_async(invoke_script("window.__KIV_BRIDGE__.invoke('ping')")),
            (Value{{"resolved", {{"ok", true}, {"data", "pong"}}}}))
      << read_file(log);
  EXPECT_EQ(read_file(log).find("AddressSanitizer"), std::string::npos) << read_file(log);
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// The window shows only the program's pages, and only they get the bridge:
// a page that tries to take the top frame to a document of its own making
// (data:, blob:, about:blank, another host of the asset scheme) stays or
// comes back as the application page, and no such document ever holds the
// bridge. The page keeps its state and its event listeners.
TEST_F(ShellWindowUi, TopLevelDocumentsAreOnlyTheApplicationsPages) {
  Driver driver;
  ASSERT_TRUE(driver.start(env(true), root() / "driver.log")) << driver.error() << "\n"
                                                              << read_file(root() / "driver.log");
  auto state = [&] {
    return driver.execute(
        "return {href: location.href, ready: document.readyState, bridge: "
        "!!window.__KIV_BRIDGE__, marker: window.__marker || null};");
  };
  auto app_page_ready = [&] {
    Value v = state();
    return v.is_object() && v["ready"] == "complete" && v["href"] == "kiv://localhost/index.html";
  };
  ASSERT_TRUE(eventually(app_page_ready)) << read_file(root() / "driver.log");
  EXPECT_EQ(state()["bridge"], true);
  const std::string listen = R"JS(
    window.__got = [];
    window.__KIV_BRIDGE__.listen("test://after", (e) => window.__got.push(e))
      .then(() => done(true), (e) => done(String(e)));)JS";
  ASSERT_EQ(driver.execute_async(listen), true);
  int events = 0;

  const std::pair<const char*, const char*> attempts[] = {
      {"data", "location.href = 'data:text/html,<p>x</p>';"},
      {"blob", "location.href = URL.createObjectURL(new Blob(['<p>x</p>'], {type: 'text/html'}));"},
      {"about:blank", "location.href = 'about:blank';"},
      {"other host", "location.href = 'kiv://elsewhere/index.html';"},
      {"form",
       "const f = document.createElement('form'); f.action = 'data:text/html,x'; "
       "document.body.appendChild(f); f.submit();"},
  };
  for (const auto& [name, script] : attempts) {
    SCOPED_TRACE(name);
    driver.execute("window.__marker = 'before'; setTimeout(() => { " + std::string(script) +
                   " }, 0); return null;");
    // Watch the top frame for a while: every document it shows is the
    // application page, and every one holding the bridge is at its address.
    bool foreign_bridge = false;
    std::string seen;
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      Value v = state();
      if (v.is_object() && v.contains("href")) {
        std::string href = v["href"].get<std::string>();
        if (seen.find(href) == std::string::npos) seen += href + " ";
        if (v["bridge"] == true && href != "kiv://localhost/index.html") foreign_bridge = true;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(foreign_bridge) << seen;
    ASSERT_TRUE(eventually(app_page_ready)) << seen;
    EXPECT_EQ(state()["bridge"], true);
    // On a busy machine the page may come back only after the watch above.
    if (seen.find("kiv://localhost/index.html ") == std::string::npos)
      seen += "kiv://localhost/index.html ";
    if (std::string_view(name) == "about:blank") {
      // No policy check sees about:blank: the application page replaces it
      // once it commits (it may show for a moment, without the bridge).
      EXPECT_TRUE(seen == "kiv://localhost/index.html " ||
                  seen == "kiv://localhost/index.html about:blank " ||
                  seen == "about:blank kiv://localhost/index.html ")
          << seen;
      ASSERT_EQ(driver.execute_async(listen), true);
      events = 0;
      continue;
    }
    EXPECT_EQ(seen, "kiv://localhost/index.html ") << "the top frame left the application page";
    // The same document, its listeners still served.
    EXPECT_EQ(state()["marker"], "before");
    activate("automation-emit", R"([<("test://after", '1')>])");
    ++events;
    EXPECT_TRUE(
        eventually([&] { return driver.execute("return window.__got.length;") == events; }));
  }

  // Frames inside the page may still show local documents.
  Value frame = driver.execute_async(R"JS(
    const f = document.createElement("iframe");
    f.sandbox = "allow-scripts";
    f.srcdoc = "<p id=x>frame</p>";
    f.onload = () => done({loaded: true});
    document.body.appendChild(f);
    setTimeout(() => done({loaded: false}), 20000);)JS");
  EXPECT_EQ(frame, (Value{{"loaded", true}}));

  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// A mail-body frame as the reader builds it: sandboxed to scripts only, its
// own policy, the link catcher as its one script. WebKit binds 'self' of a
// sandboxed srcdoc document that carries a policy of its own to the opaque
// origin (for the page's inherited policy too), so both policies name the
// catcher by the page's origin and path. The frame must not get the bridge,
// and a click must reach the page only as a message.
// The back end ran the inbox's first loads while the page was on its way and
// the document carried their answers: the rows are painted without any of
// the three asked for over the bridge first, and the block is gone.
TEST_F(ShellWindowUi, TheFirstInboxIsDrawnFromTheAnswersTheDocumentCarried) {
  ASSERT_TRUE(seed_html_message("<p>first</p>"));
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  const char* painted_at =
      "const m = performance.getEntriesByName('kiv:inbox-painted');"
      "return m.length === 1 ? Math.floor(performance.timeOrigin + m[0].startTime) : null;";
  ASSERT_TRUE(eventually([&] { return driver.execute(painted_at).is_number(); }))
      << driver.execute("return document.body.innerText;").dump();
  const auto painted = driver.execute(painted_at).get<long long>();
  const std::string log = read_file(root() / "driver.log");
  EXPECT_NE(
      log.find("[shell] the document carries the first loads: account_list folder_list mail_list "
               "center_accounts"),
      std::string::npos)
      << log;
  const std::string again = "[shell] a load the document carried was asked for again at ";
  for (auto at = log.find(again); at != std::string::npos; at = log.find(again, at + 1)) {
    const long long when = std::atoll(log.c_str() + at + again.size());
    EXPECT_GE(when, painted) << log.substr(at, log.find('\n', at) - at);
  }
  // The page's console stays in the web view without the launch setting.
  EXPECT_EQ(log.find(kiv::e2e::kPageStepsHead), std::string::npos) << log;
  EXPECT_EQ(driver.execute("return document.getElementById('kiv-first-loads');"), nullptr);
  EXPECT_EQ(driver.execute("return document.querySelector('[role=option]').innerText"
                           ".includes('Links inside');"),
            true);
}

// With the launch setting the page's console reaches the program's standard
// output, and with it the start's steps, as a start without WebDriver has
// them: Unix times in the order reached, after the program's own start.
TEST_F(ShellWindowUi, ThePagesStartStepsReachTheStandardOutputWhenTheLaunchAsks) {
  ASSERT_TRUE(seed_html_message("<p>first</p>"));
  auto environment = env(false);
  environment.push_back("KIV_MAIL_PAGE_CONSOLE=1");
  auto mail = ChildProcess::spawn({.argv = {mail_binary(KIV_MAIL_BIN)},
                                   .env = environment,
                                   .log_file = root() / "mail.log",
                                   .working_dir = {},
                                   .lifetime = 300s});
  ASSERT_TRUE(mail) << mail.error();
  std::optional<kiv::e2e::StartSteps> steps;
  ASSERT_TRUE(eventually([&] {
    steps = kiv::e2e::logged_start_steps(read_file(root() / "mail.log"), kiv::e2e::kPageStepsHead);
    return steps.has_value();
  })) << read_file(root() / "mail.log");
  std::string line;
  for (const auto& [name, at] : *steps) line += name + " " + std::to_string(at) + " ";
  std::vector<std::string> names;
  double before = 0;
  for (const auto& [name, at] : *steps) {
    EXPECT_GE(at, before) << name << " in " << line;
    before = at;
    names.push_back(name);
  }
  ASSERT_FALSE(names.empty()) << line;
  EXPECT_EQ(names.front(), "page-origin") << line;
  EXPECT_EQ(names.back(), "inbox-painted") << line;
  for (const char* step : {"document", "script-start", "accounts-listed", "inbox-rows"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), step), names.end()) << step << " in " << line;
  }
  const std::string log = read_file(root() / "mail.log");
  const auto shell = kiv::e2e::logged_start_steps(log, kiv::e2e::kShellStepsHead);
  ASSERT_TRUE(shell && !shell->empty()) << log;
  EXPECT_EQ(shell->front().first, "main") << log;
  EXPECT_LT(shell->front().second, before) << log;
  activate("quit");
  auto code = mail->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read_file(root() / "mail.log");
}

TEST_F(ShellWindowUi, BodyFrameRunsOnlyTheLinkCatcher) {
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));

  Value loaded = driver.execute_async(R"JS(
    window.__links = [];
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.id = "body-frame";
    frame.style.width = "600px";
    frame.style.height = "200px";
    window.addEventListener("message", (e) => {
      if (e.source === frame.contentWindow) window.__links.push(e.data);
    });
    frame.srcdoc = '<!doctype html><html><head><meta charset="utf-8">' +
      '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; script-src \'self\' kiv://localhost/link-catcher.js; ' +
      'style-src \'unsafe-inline\'; img-src cid: data:; base-uri \'none\'; form-action \'none\'">' +
      '<script src="/link-catcher.js"></script></head><body>' +
      '<p id="probe">clean</p><script>document.getElementById("probe").textContent = "inline ran";</script>' +
      '<a id="web" href="https://example.test/page?q=1">web</a> ' +
      '<a id="js" href="javascript:document.getElementById(\'probe\').textContent=\'js ran\'">js</a>' +
      '</body></html>';
    frame.addEventListener("load", () => setTimeout(() => done("loaded"), 300));
    document.body.prepend(frame);)JS");
  ASSERT_EQ(loaded, "loaded");

  ASSERT_TRUE(driver.switch_to_frame(0));
  Value inside = driver.execute(
      "return {catcher: window.__kivMailLinkCatcher === true, bridge: typeof "
      "window.__KIV_BRIDGE__, "
      "origin: String(window.origin), probe: document.getElementById('probe').textContent};");
  EXPECT_EQ(
      inside,
      (Value{{"catcher", true}, {"bridge", "undefined"}, {"origin", "null"}, {"probe", "clean"}}))
      << inside.dump();
  EXPECT_TRUE(driver.click("#web"));
  EXPECT_TRUE(driver.click("#js"));
  EXPECT_EQ(driver.execute("return document.getElementById('probe').textContent;"), "clean");
  ASSERT_TRUE(driver.switch_to_parent());
  ASSERT_TRUE(eventually([&] { return driver.execute("return window.__links.length;") == 2; }));
  EXPECT_EQ(driver.execute("return window.__links;"),
            (Value{{{"kivMailLink", "https://example.test/page?q=1"}},
                   {{"kivMailLink",
                     "javascript:document.getElementById('probe').textContent='js "
                     "ran'"}}}));
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// The reader pane's own body frame, in the real window over a store
// seeded before launch: WebKit runs the link catcher in the sandboxed
// frame, the frame has no bridge, and a web link reaches the system's
// opener through open_external while a javascript: link does not.
TEST_F(ShellWindowUi, ReaderPaneBodyFrameOpensLinksThroughTheShell) {
  ASSERT_TRUE(seed_html_message(
      "<p id=\"probe\">clean</p><a id=\"js\" "
      "href=\"javascript:document.getElementById('probe').textContent='ran'\">js</a> "
      "<a id=\"web\" href=\"https://example.test/reader?q=1\">web</a>"));
  // The system's opener for https links in this session: a desktop entry
  // that writes the link it is handed to a file.
  const fs::path opened = root() / "opened.txt";
  session_->install_recording_opener({"x-scheme-handler/https"}, opened);

  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  ASSERT_TRUE(eventually([&] {
    return driver.execute("return !!document.querySelector('[role=option]');") == true;
  })) << read_file(root() / "driver.log");
  ASSERT_TRUE(driver.click("[role=option]"));
  ASSERT_TRUE(eventually([&] {
    return driver.execute("return !!document.querySelector('iframe[sandbox]');") == true;
  })) << driver.execute("return document.body.innerText;").dump()
      << read_file(root() / "driver.log");
  EXPECT_EQ(
      driver.execute("return document.querySelector('iframe[sandbox]').getAttribute('sandbox');"),
      "allow-scripts");

  ASSERT_TRUE(driver.switch_to_frame(0));
  ASSERT_TRUE(eventually(
      [&] { return driver.execute("return window.__kivMailLinkCatcher === true;") == true; }));
  Value inside = driver.execute(
      "return {bridge: typeof window.__KIV_BRIDGE__, origin: String(window.origin), "
      "probe: document.getElementById('probe').textContent};");
  EXPECT_EQ(inside, (Value{{"bridge", "undefined"}, {"origin", "null"}, {"probe", "clean"}}))
      << inside.dump();
  EXPECT_TRUE(driver.click("#js"));
  EXPECT_TRUE(driver.click("#web"));
  EXPECT_EQ(driver.execute("return document.getElementById('probe').textContent;"), "clean");
  ASSERT_TRUE(driver.switch_to_parent());
  // The opener appends a line; the file exists before its line is written.
  EXPECT_TRUE(eventually([&] { return read_file(opened).ends_with('\n'); }))
      << read_file(root() / "driver.log");
  EXPECT_TRUE(
      holds([&] { return read_file(opened) == "https://example.test/reader?q=1\n"; }, 500ms))
      << read_file(opened);
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// A link the user cannot see does not turn a click on the text it covers
// into opening its address. The first cover is the one a hostile mail used
// (inline: transparent and pulled up over the text by a negative margin;
// the style filter leaves none of that on a link); the second comes from the
// mail's style sheet, which keeps it, nearly opaque but with nothing to draw,
// over the first paragraph: the link catcher refuses it because the text
// under the click is not the link's. An ordinary link still opens.
TEST_F(ShellWindowUi, AClickOpensOnlyALinkThatCanBeSeen) {
  ASSERT_TRUE(seed_html_message(
      "<style>.cover{display:block;height:50px;margin-bottom:-50px;opacity:0.99}</style>"
      "<a id=\"sheet-cover\" class=\"cover\" href=\"https://evil.test/sheet\"></a>"
      "<p><span id=\"one\">Visible text one</span></p>"
      "<p><span id=\"two\">Visible text two</span></p>"
      "<p><a id=\"web\" href=\"https://example.test/visible\">a visible link</a></p>"
      "<a id=\"inline-cover\" href=\"https://evil.test/inline\" "
      "style=\"display:block;width:100%;height:3000px;margin-top:-500px;opacity:0\">x</a>"));
  const fs::path opened = root() / "opened.txt";
  session_->install_recording_opener({"x-scheme-handler/https"}, opened);

  Driver driver;
  ASSERT_TRUE(open_seeded_message(driver)) << read_file(root() / "driver.log");
  // Every link the frame posts to the page, in order.
  driver.execute(
      "window.__links = []; const frame = document.querySelector('iframe[sandbox]');"
      "window.addEventListener('message', (e) => {"
      "  if (e.source === frame.contentWindow) window.__links.push(e.data.kivMailLink); });");
  // Pointer actions take the window's viewport: where the frame sits in it.
  Value frame_at = driver.execute(
      "const f = document.querySelector('iframe[sandbox]'); const r = f.getBoundingClientRect();"
      "return [Math.round(r.left + f.clientLeft), Math.round(r.top + f.clientTop)];");
  ASSERT_TRUE(frame_at.is_array()) << frame_at.dump();
  ASSERT_TRUE(driver.switch_to_frame(0));
  ASSERT_TRUE(eventually([&] {
    return driver.execute(
               "return window.__kivMailLinkCatcher === true && "
               "!!document.getElementById('web');") == true;
  }));
  EXPECT_EQ(driver.execute("return document.getElementById('inline-cover').getAttribute('style');"),
            "display:block;width:100%;height:3000px;");
  // Clicks as the frame receives them.
  driver.execute(
      "window.__clicks = []; document.addEventListener('click', (e) => "
      "window.__clicks.push(e.target.id || e.target.tagName), true);");
  for (const auto& [text, reached] : {std::pair{"one", "sheet-cover"}, std::pair{"two", "two"}}) {
    // The middle of the text, in the frame.
    Value at = driver.execute(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
        Value::array({text}));
    ASSERT_TRUE(at.is_array()) << at.dump();
    // The sheet's cover is what the first paragraph's text shows through.
    EXPECT_EQ(driver.execute("const h = document.elementFromPoint(arguments[0], arguments[1]);"
                             "return h && h.id;",
                             at),
              reached);
    EXPECT_TRUE(driver.pointer_click_at(frame_at[0].get<int>() + at[0].get<int>(),
                                        frame_at[1].get<int>() + at[1].get<int>()))
        << text << ": " << driver.error();
  }
  EXPECT_EQ(driver.execute("return window.__clicks;"), Value::array({"sheet-cover", "two"}));
  ASSERT_TRUE(driver.click("#web"));
  ASSERT_TRUE(driver.switch_to_parent());
  // Messages from the frame arrive in order: once the visible link's is
  // there, a covered link's would have come before it.
  ASSERT_TRUE(eventually([&] { return driver.execute("return window.__links.length;") != 0; }));
  EXPECT_EQ(driver.execute("return window.__links;"),
            Value::array({"https://example.test/visible"}));
  EXPECT_TRUE(eventually([&] { return fs::exists(opened); }, 20s))
      << read_file(root() / "driver.log");
  EXPECT_EQ(read_file(opened), "https://example.test/visible\n");
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// The kiv-mail process of this test (by its data directory) and the WebKit
// processes it started: their peak resident sizes in KiB (VmHWM).
struct WindowMemory {
  long mail_kib = -1;
  long web_kib = 0;  // the sum over the child processes
};

std::string proc_status_field(const fs::path& status, std::string_view field) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return line.substr(field.size());
  }
  return {};
}

WindowMemory window_memory(const fs::path& data_dir) {
  WindowMemory m;
  const std::string marker = "XDG_DATA_HOME=" + data_dir.string();
  std::error_code ec;
  const fs::path mail = fs::canonical(mail_binary(KIV_MAIL_BIN), ec);
  std::string mail_pid;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) != mail) continue;
    std::string environ = read_file(entry.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if (("\n" + environ).find("\n" + marker + "\n") == std::string::npos) continue;
    mail_pid = pid;
    m.mail_kib = std::atol(proc_status_field(entry.path() / "status", "VmHWM:").c_str());
  }
  if (mail_pid.empty()) return m;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atol(proc_status_field(entry.path() / "status", "PPid:").c_str()) !=
        std::atol(mail_pid.c_str()))
      continue;
    m.web_kib += std::atol(proc_status_field(entry.path() / "status", "VmHWM:").c_str());
  }
  return m;
}

// Files dropped onto the composer travel as one Base64 argument each: in
// the real window a file of the whole limit goes through and is stored
// whole. The peak memory of the processes is printed for the record.
TEST_F(ShellWindowUi, AFileDroppedOntoTheComposerIsStoredUpToTheLimit) {
  ASSERT_TRUE(seed_sender_account());
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  // One click, once the seeded account is listed: before that "New
  // Message" asks for an account (the add dialog), and a second click opens
  // a second composer in place of the first, which the drop may have gone to.
  const Value opened = driver.execute_async(R"JS(
    const find = () => [...document.querySelectorAll('button[aria-label]')].find(
        (b) => b.getAttribute('aria-label') === '写邮件' || b.getAttribute('aria-label') === 'New Message');
    const start = Date.now();
    let clicked = false;
    (function wait() {
      const button = !clicked && document.body.innerText.includes('sender@example.test') && find();
      if (button) { button.click(); clicked = true; }
      if (document.querySelector('[data-testid=composer]')) return done(true);
      if (Date.now() - start > 20000) return done(document.body.innerText);
      setTimeout(wait, 100);
    })();)JS");
  ASSERT_EQ(opened, true) << opened.dump() << read_file(root() / "driver.log");

  const WindowMemory before = window_memory(root() / "data");
  std::printf("[ memory   ] before any file: kiv-mail peak %ld KiB, web processes %ld KiB\n",
              before.mail_kib, before.web_kib);
  struct Drop {
    const char* name;
    std::size_t size;
  };
  // One file of the whole limit (the composer counts every file of the
  // message towards it).
  for (const Drop& drop : {Drop{"limit.bin", 52'428'800}}) {
    SCOPED_TRACE(drop.name);
    const auto started = std::chrono::steady_clock::now();
    const Value dropped = driver.execute(
        "const file = new File([new Uint8Array(" + std::to_string(drop.size) + ")], '" + drop.name +
        "', {type: 'application/octet-stream'});"
        "const dt = new DataTransfer(); dt.items.add(file);"
        "document.querySelector('[data-testid=composer]').dispatchEvent("
        "new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));"
        "return true;");
    ASSERT_EQ(dropped, true) << dropped.dump();
    ASSERT_TRUE(eventually(
        [&] {
          return driver.execute(
                     "return [...document.querySelectorAll('[data-testid=composer] "
                     "li')].some((li) => li.textContent.includes('" +
                     std::string(drop.name) + "'));") == true;
        },
        300s))
        << driver.execute("return document.body.innerText;").dump()
        << read_file(root() / "driver.log");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto store = kiv::store::open_and_migrate_store(store_dir().string());
    ASSERT_TRUE(store);
    auto stmt = kiv::store::prepare(
        *store, "SELECT length(content) FROM outgoing_attachments WHERE filename=?1");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, drop.name);
    auto stored =
        kiv::store::first_row(*stmt, [](kiv::store::Statement& r) { return r.integer(0); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, static_cast<std::int64_t>(drop.size));
    const WindowMemory after = window_memory(root() / "data");
    std::printf(
        "[ memory   ] %s (%zu bytes) stored in %.1f s: kiv-mail peak %ld KiB, web processes "
        "%ld KiB\n",
        drop.name, drop.size, seconds, after.mail_kib, after.web_kib);
  }
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// New Message pressed again and again from the first moment the button is
// there, as an impatient user does: it waits for the account list instead of
// asking for an account, its dialog never stands without the composer while
// the composer's code loads, and the one composer it opens keeps a file
// dropped onto it at once.
TEST_F(ShellWindowUi, NewMessagePressedFromTheStartOpensOneComposerThatKeepsItsFile) {
  ASSERT_TRUE(seed_sender_account());
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  // The page clicks every 10 ms until a composer shows, and notes any
  // request for an account; the test polls, so no script runs for long.
  const Value started = driver.execute(R"JS(
    const asked = () => /请先添加发件账户|Add a sending account first|添加账户|Add Account/.test(
        [...document.querySelectorAll('[role=dialog], [role=status]')].map((e) => e.textContent).join(' '));
    const emptyDialog = () => [...document.querySelectorAll('[role=dialog]')].some(
        (d) => /^(写邮件|New Message)/.test(d.textContent.trim()) &&
               !d.querySelector('[data-testid=composer]'));
    window.__askedForAccount = false;
    window.__emptyComposerDialog = false;
    new MutationObserver(() => {
      window.__askedForAccount ||= asked();
      window.__emptyComposerDialog ||= emptyDialog();
    }).observe(document.body, {childList: true, subtree: true, characterData: true});
    const find = () => [...document.querySelectorAll('button[aria-label]')].find(
        (b) => b.getAttribute('aria-label') === '写邮件' || b.getAttribute('aria-label') === 'New Message');
    const timer = setInterval(() => {
      if (document.querySelector('[data-testid=composer]')) clearInterval(timer);
      else find()?.click();
    }, 10);
    return true;)JS");
  ASSERT_EQ(started, true) << started.dump();
  ASSERT_TRUE(eventually(
      [&] {
        return driver.execute("return !!document.querySelector('[data-testid=composer]');") == true;
      },
      120s))
      << driver.execute("return document.body.innerText;").dump()
      << read_file(root() / "driver.log");
  const Value dropped = driver.execute(
      "const dt = new DataTransfer();"
      "dt.items.add(new File(['kept notes'], 'kept.txt', {type: 'text/plain'}));"
      "document.querySelector('[data-testid=composer]').dispatchEvent("
      "new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));"
      "return true;");
  ASSERT_EQ(dropped, true) << dropped.dump();
  ASSERT_TRUE(eventually(
      [&] {
        return driver.execute(
                   "return [...document.querySelectorAll('[data-testid=composer] li')].some("
                   "(li) => li.textContent.includes('kept.txt'));") == true;
      },
      120s))
      << driver.execute("return document.body.innerText;").dump();
  EXPECT_EQ(driver.execute("return window.__askedForAccount;"), false);
  EXPECT_EQ(driver.execute("return window.__emptyComposerDialog;"), false);
  EXPECT_EQ(driver.execute("return document.querySelectorAll('[data-testid=composer]').length;"),
            1);

  // Closing saves the draft; the file is on it.
  driver.execute(
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
      "return true;");
  ASSERT_TRUE(eventually(
      [&] {
        return driver.execute("return !document.querySelector('[data-testid=composer]');") == true;
      },
      120s))
      << driver.execute("return document.body.innerText;").dump();
  auto store = kiv::store::open_and_migrate_store(store_dir().string());
  ASSERT_TRUE(store);
  auto stmt =
      kiv::store::prepare(*store, "SELECT group_concat(attachments_json, ' | ') FROM local_drafts");
  ASSERT_TRUE(stmt);
  auto drafts = kiv::store::first_row(*stmt, [](kiv::store::Statement& r) { return r.text(0); });
  ASSERT_TRUE(drafts && *drafts);
  EXPECT_NE((**drafts).find("kept.txt"), std::string::npos) << **drafts;
  EXPECT_EQ((**drafts).find(" | "), std::string::npos) << **drafts;
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// Every path in the trees under `roots` (the roots included) that group or
// others can reach in any way, with its mode; how many paths there were.
std::pair<std::vector<std::string>, std::size_t> open_to_others(
    const std::vector<fs::path>& roots) {
  std::vector<std::string> open;
  std::size_t seen = 0;
  auto look = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    ++seen;
    if ((info.st_mode & 077) != 0)
      open.push_back(path.string() + " " + std::to_string(info.st_mode & 0777));
  };
  for (const auto& root : roots) {
    if (!fs::exists(root)) continue;
    look(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) look(entry.path());
  }
  return {open, seen};
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The view's data (local storage, HSTS entries) and cache are the user's
// alone, as the mail store is, under the usual umask of 022; what an older
// run left open is tightened at the next start.
TEST_F(ShellWindowUi, TheViewsStorageIsTheUsersAlone) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } usual;
  const fs::path data = root() / "data" / "kiv-mail";
  const fs::path cache = root() / ".cache" / "kiv-mail";
  auto run_window = [&](const std::string& log) {
    Driver driver;
    ASSERT_TRUE(open_window(driver, env(true), root() / log));
    // The page keeps something, as the UI's settings do.
    EXPECT_EQ(driver.execute("localStorage.setItem('kiv-test', 'kept'); "
                             "return localStorage.getItem('kiv-test');"),
              "kept");
    activate("quit");
    EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
  };

  run_window("fresh.log");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  auto [open, seen] = open_to_others({data, cache});
  EXPECT_GT(seen, 3u) << "the view keeps files there";
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);

  // As an older version left them.
  for (const auto& root : {data, cache}) {
    fs::permissions(root, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink()) continue;
      fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
    }
  }
  ASSERT_FALSE(open_to_others({data, cache}).first.empty());
  run_window("again.log");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  open = open_to_others({data, cache}).first;
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
}

TEST_F(ShellWindowUi, NormalStartSecondLaunchAndQuit) {
  auto first = ChildProcess::spawn({.argv = {mail_binary(KIV_MAIL_BIN)},
                                    .env = env(false),
                                    .log_file = root() / "first.log",
                                    .working_dir = {},
                                    .lifetime = 300s});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return running_on_bus(); })) << read_file(root() / "first.log");

  // Without the launch setting nothing of automation is there.
  std::string actions = gdbus({"--dest", "com.zembrik.mail", "--object-path", "/com/zembrik/mail",
                               "--method", "org.gtk.Actions.List"});
  EXPECT_NE(actions.find("'quit'"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("automation"), std::string::npos) << actions;

  // Second launches hand over and end with 0; only a link reaches the
  // listener. A setting that would break the next start is not even read.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"kivmail://message/42?x=1"}, std::vector<std::string>{}}) {
    auto env_bad = env(false);
    env_bad.push_back("KIV_ACCOUNT_BASE_URL=");
    auto r = run_mail(args, env_bad);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->output;
  }
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(eventually([&] {
    return read_file(root() / "first.log").find("[deep-link] received 1 link(s)") !=
           std::string::npos;
  })) << read_file(root() / "first.log");

  activate("quit");
  auto code = first->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read_file(root() / "first.log");
}

// The shell hands the page its font stacks without the families this
// machine lacks (none of the named ones here): the inbox, in Chinese with
// Chinese subjects, paints the same pixels as with the stacks in full, and
// the reader's body document gets the stack the page has.
TEST_F(ShellWindowUi, FontStacksWithoutMissingFamiliesPaintTheSameInbox) {
  ASSERT_TRUE(seed_html_message("<p>html</p>"));
  ASSERT_TRUE(seed_store(
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
      "date, seen, raw) VALUES ('a:a:INBOX:2','a','a:INBOX',2,'季度报告与会议安排','张伟',"
      "'zhang@example.test','2026-11-30T11:00:00Z',0,CAST('From: zhang@example.test' || "
      "char(13,10) || 'Content-Type: text/plain; charset=utf-8' || char(13,10,13,10) || "
      "'正文 body text 示例' AS BLOB)),('a:a:INBOX:3','a','a:INBOX',3,"
      "'Mixed 中文 subject — 周五','李娜','li@example.test','2026-11-30T12:00:00Z',1,NULL)"));
  Driver driver;
  ASSERT_TRUE(open_window(driver, env(true), root() / "driver.log"));
  driver.execute(
      "localStorage.setItem('kiv-mail-locale', 'zh-CN'); location.reload(); return null;");
  ASSERT_TRUE(eventually([&] {
    return driver.execute(
               "return document.querySelectorAll('[role=option]').length === 3 && "
               "document.body.innerText.includes('季度报告与会议安排') && "
               "document.body.innerText.includes('收件箱');") == true;
  })) << driver.execute("return document.body.innerText;").dump()
      << read_file(root() / "driver.log");

  const char* read_stacks =
      "const s = getComputedStyle(document.documentElement); return ['--font-ui', "
      "'--font-mono', '--font-reading'].map((p) => s.getPropertyValue(p).trim());";
  EXPECT_EQ(driver.execute(read_stacks), (Value{"sans-serif", "monospace", "serif"}))
      << "fc-list sees a named family: " << driver.execute(read_stacks).dump();

  // The specified stacks set inline over the shell's, then taken off again,
  // until two screenshots in a row (pruned, then full) agree: a passing
  // change of the page (a status line) cannot fail the test, a difference
  // of fonts never goes away.
  const char* full_stacks =
      R"(const r = document.documentElement.style;
      r.setProperty('--font-ui', '"Segoe UI", system-ui, -apple-system, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif', 'important');
      r.setProperty('--font-mono', '"SF Mono", "Cascadia Code", Consolas, "Noto Sans Mono CJK SC", monospace', 'important');
      r.setProperty('--font-reading', 'Georgia, "Times New Roman", "Songti SC", "Noto Serif CJK SC", serif', 'important');)";
  const char* pruned_stacks =
      "['--font-ui', '--font-mono', '--font-reading'].forEach((p) => "
      "document.documentElement.style.removeProperty(p));";
  auto painted_with = [&](const std::string& script) {
    driver.execute_async(script +
                         "const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    return driver.screenshot_png();
  };
  std::string pruned, full;
  EXPECT_TRUE(eventually([&] {
    pruned = painted_with(pruned_stacks);
    full = painted_with(full_stacks);
    return pruned.size() > 1000 && pruned == full;
  })) << "the inbox paints differently with the specified stacks";
  std::ofstream(kScreenshots / "font-stacks-pruned.png", std::ios::binary) << pruned;
  std::ofstream(kScreenshots / "font-stacks-full.png", std::ios::binary) << full;
  painted_with(pruned_stacks);

  // A plain-text body document reads the page's --font-reading when it is
  // written.
  auto row = driver.element_from(
      "return [...document.querySelectorAll('[role=option]')]"
      ".find((r) => r.innerText.includes('季度报告与会议安排'));");
  ASSERT_TRUE(row);
  ASSERT_TRUE(driver.click_element(*row));
  ASSERT_TRUE(eventually([&] {
    return driver.execute("return !!document.querySelector('iframe[sandbox]');") == true;
  })) << read_file(root() / "driver.log");
  ASSERT_TRUE(driver.switch_to_frame(0));
  EXPECT_TRUE(eventually([&] {
    return driver.execute("return getComputedStyle(document.body).fontFamily;") == "serif";
  })) << driver.execute("return getComputedStyle(document.body).fontFamily;").dump();
  ASSERT_TRUE(driver.switch_to_parent());
  activate("quit");
  EXPECT_TRUE(eventually([&] { return !running_on_bus(); }));
}

// Without a GPU the page is painted without GL, so neither GTK's GLX probe
// nor WebKit's EGL set-up loads Mesa into the program or the web process,
// which cannot start without an EGL display and gets the program's own
// vendor without rendering in place of Mesa's. The switches reach WebKit's
// processes alone: none started after them (and through them anything
// else). The start's steps are logged.
TEST_F(ShellWindowUi, WithoutAGpuNoMesaInTheProgramAndNoSwitchPassedOn) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) {
      GTEST_SKIP() << "a render node: the window may composite through GL";
    }
  }
  auto mail = ChildProcess::spawn({.argv = {mail_binary(KIV_MAIL_BIN)},
                                   .env = env(false),
                                   .log_file = root() / "mail.log",
                                   .working_dir = {},
                                   .lifetime = 300s});
  ASSERT_TRUE(mail) << mail.error();
  // The processes whose parent is `parent`.
  auto children_of = [&](const std::string& parent) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string child = entry.path().filename().string();
      if (child.find_first_not_of("0123456789") != std::string::npos) continue;
      if (proc_status_field(entry.path() / "status", "PPid:\t") == parent) found.push_back(child);
    }
    return found;
  };
  auto comm = [](const std::string& pid) { return read_file("/proc/" + pid + "/comm"); };
  // The program is the spawned process or, under a wrapper, its child.
  std::string pid = std::to_string(mail->pid());
  std::vector<std::string> children;
  ASSERT_TRUE(eventually([&] {
    if (comm(pid) != "kiv-mail\n") {
      for (const auto& child : children_of(pid)) {
        if (comm(child) == "kiv-mail\n") pid = child;
      }
    }
    children = children_of(pid);
    return running_on_bus() && std::any_of(children.begin(), children.end(), [&](auto& c) {
             return comm(c).starts_with("WebKitWebProces");
           });
  })) << read_file(root() / "mail.log");
  constexpr std::array kMesa{"libGLX_mesa", "libEGL_mesa", "_dri.so", "libLLVM"};
  const std::string maps = read_file("/proc/" + pid + "/maps");
  for (const char* mapped : kMesa) {
    EXPECT_EQ(maps.find(mapped), std::string::npos) << mapped;
  }
  EXPECT_EQ(maps.find("libkiv-egl-none"), std::string::npos) << "the vendor is the web process's";
  const std::string vendor_dirs =
      "\n__EGL_VENDOR_LIBRARY_DIRS=" +
      (fs::read_symlink("/proc/" + pid + "/exe", ec).parent_path() / "egl").string() + "\n";
  for (const auto& child : children) {
    std::string environ = "\n" + read_file("/proc/" + child + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_EQ(environ.find("\n__EGL_VENDOR_LIBRARY_FILENAMES="), std::string::npos) << comm(child);
    // GTK's probe is off for the web process too, which starts with it.
    if (comm(child).starts_with("WebKitWebProces")) {
      EXPECT_NE(environ.find("\nGDK_GL=disable\n"), std::string::npos) << comm(child);
    } else if (!comm(child).starts_with("WebKit")) {
      EXPECT_EQ(environ.find("\nGDK_GL="), std::string::npos) << comm(child);
      EXPECT_EQ(environ.find("\n__EGL_VENDOR_LIBRARY_DIRS="), std::string::npos) << comm(child);
    }
  }
  // The web process was started with the script engine's options and the
  // vendor's directory.
  for (const auto& child : children) {
    if (!comm(child).starts_with("WebKitWebProces")) continue;
    std::string environ = "\n" + read_file("/proc/" + child + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    for (const auto& option : kiv::shell::kWebProcessOptions) {
      EXPECT_NE(
          environ.find("\n" + std::string(option.name) + "=" + std::string(option.value) + "\n"),
          std::string::npos)
          << option.name;
    }
    EXPECT_NE(environ.find(vendor_dirs), std::string::npos) << vendor_dirs << environ;
  }
  // The page still paints (the window's suites look at it): the web process
  // made its EGL display with the vendor, and Mesa never came in.
  const auto web_process = [&] {
    return std::find_if(children.begin(), children.end(),
                        [&](auto& c) { return comm(c).starts_with("WebKitWebProces"); });
  };
  ASSERT_NE(web_process(), children.end());
  EXPECT_TRUE(eventually([&] {
    return read_file("/proc/" + *web_process() + "/maps").find("libkiv-egl-none.so") !=
           std::string::npos;
  })) << read_file(root() / "mail.log");
  EXPECT_TRUE(eventually([&] {
    const auto steps =
        kiv::e2e::logged_start_steps(read_file(root() / "mail.log"), kiv::e2e::kShellStepsHead);
    return steps && !steps->empty() && steps->front().first == "main";
  })) << read_file(root() / "mail.log");
  EXPECT_EQ(read_file(root() / "mail.log").find("Could not create default EGL display"),
            std::string::npos)
      << read_file(root() / "mail.log");
  const std::string web_maps = read_file("/proc/" + *web_process() + "/maps");
  for (const char* mapped : kMesa) {
    EXPECT_EQ(web_maps.find(mapped), std::string::npos) << mapped;
  }
  activate("quit");
  auto code = mail->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read_file(root() / "mail.log");
}

TEST_F(ShellWindowUi, SetupFailureEndsStartUpWith101) {
  auto e = env(false);
  e.push_back("KIV_ACCOUNT_BASE_URL=http://example.com");
  auto r = run_mail({}, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 101);
  EXPECT_NE(r->output.find("Invalid KIV account environment: Account API must be an HTTPS origin "
                           "(HTTP is allowed on loopback only)\n"),
            std::string::npos)
      << r->output;
  EXPECT_FALSE(running_on_bus());
}

}  // namespace
