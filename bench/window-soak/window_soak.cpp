// A long session in the real window, run on demand: a user's rounds through
// the mail road and the AI features, repeated until the time is up, looking
// for a death of the window, a sanitizer report or a hang. Each round: one
// of the add-account dialog's mistakes, Sync Now, a message read, its thread
// summary and translation, a search, a reply written and rewritten by the
// AI in plain and in rich text (every fourth with a 20 MiB attachment) and
// sent, an assistant turn with a mailbox search and a draft card, eight
// account checks held in flight and answered late out of order (across a
// page reload every other round), and an idle pause past WebKit's release
// of its script context.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session --
//     build/release/bench/window-soak/window-soak [--minutes N]
//
// KIV_E2E_MAIL_BIN names the kiv-mail to drive (the sanitizer tree's
// build/test/app/kiv-mail, say); the optimised tree's is the default.
// Prints a line per round and a summary; exits 1 on a death, a sanitizer
// report or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "tests/e2e/support/chat_completion.h"
#include "tests/e2e/support/held_ports.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::e2e::soak {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_minutes = 30;

const testing::MailUser kUser = {"soak@example.test", "soak-secret"};
constexpr const char* kModelKey = "sk-window-soak-3f9a";
constexpr int kMessages = 12;
constexpr std::size_t kAttachmentBytes = 20u << 20;
const std::string kReader = "[data-testid=reader-pane]";
const std::string kEnterKey = "\xEE\x80\x87";

std::string subject_of(int n) { return "Soak topic " + std::to_string(n); }

std::string message(int n) {
  const std::string id = "soak-" + std::to_string(n);
  return "From: Ann Lee <ann@partner.test>\r\nTo: soak@example.test\r\nSubject: " + subject_of(n) +
         "\r\nDate: Mon, 21 Dec 2026 1" + std::to_string(n % 10) + ":00:00 +0000\r\nMessage-ID: <" +
         id +
         "@partner.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Bonjour, voici le plan numero " +
         std::to_string(n) + " pour le trimestre prochain. Merci de confirmer vendredi.\r\n";
}

// The model: assistant turns search, then draft a reply, then answer;
// everything else (summaries, rewrites, translations) gets a short text.
testing::ProviderFake::Script model(std::shared_ptr<std::string> message_id) {
  return [message_id](const testing::RecordedRequest& r, std::size_t) {
    if (r.body.find("\"tools\"") == std::string::npos) {
      return chat_completion(
          r, Value{{"role", "assistant"}, {"content", "Revised: thank you, Friday at ten works."}},
          "stop");
    }
    std::size_t results = 0;
    for (std::size_t at = r.body.find("\"role\":\"tool\""); at != std::string::npos;
         at = r.body.find("\"role\":\"tool\"", at + 1))
      ++results;
    if (results == 0) {
      return chat_completion(
          r, tool_call_message("call_s", "search_mails", Value{{"query", "Soak topic"}}),
          "tool_calls");
    }
    if (results == 1) {
      return chat_completion(r,
                             tool_call_message("call_d", "draft_reply",
                                               Value{{"messageId", *message_id},
                                                     {"body", "Friday at ten is fine. Thanks!"}}),
                             "tool_calls");
    }
    return chat_completion(r, Value{{"role", "assistant"}, {"content", "The draft is ready."}},
                           "stop");
  };
}

struct Tally {
  int passed = 0;
  int failed = 0;
  std::string last_failure;
};

class WindowSoak : public MailWindowSuite {
 protected:
  WindowSoak() : MailWindowSuite("kiv-window-soak", KIV_E2E_OUT) {}

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_mail_peers(kUser, message(0)));
    for (int n = 1; n < kMessages; ++n) {
      auto added = servers_->imap.append(
          kUser.name, "INBOX",
          testing::SeedMessage{.bytes = message(n), .flags = {}, .internal_date = {}});
      ASSERT_TRUE(added) << added.error();
    }
    provider_.emplace(model(message_id_));
    testing::ScriptedServerOptions silent_options;
    silent_options.concurrent = true;
    silent_options.max_connections = 4096;
    silent_options.lifetime = std::chrono::seconds(60 * (g_minutes + 30));
    auto silent = testing::ScriptedServer::start(
        [](testing::ScriptedConnection& c) {
          c.timeout = 120s;
          (void)c.peer_closed();
        },
        silent_options);
    ASSERT_TRUE(silent) << silent.error();
    silent_ = std::move(*silent);
    auto closed = testing::free_port();
    ASSERT_TRUE(closed) << closed.error();
    closed_port_ = *closed;
  }

  void TearDown() override {
    close_window();
    silent_.reset();
    provider_.reset();
    stop_mail_peers();
    WindowSuite::TearDown();
  }

  FirstAccount real_account() const {
    return {"Soak",
            kUser.name,
            kUser.password,
            servers_->imap.host(),
            servers_->imap.tls_port(),
            servers_->smtp.host(),
            servers_->smtp.tls_port()};
  }

  std::string log() { return read_file(root() / "driver.log"); }

  // What ends the soak: the window gone, a sanitizer's report, a page that
  // no longer answers.
  std::optional<std::string> verdict() {
    const std::string text = log();
    for (const char* report :
         {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "SUMMARY: "}) {
      if (text.find(report) != std::string::npos) return std::string("sanitizer report: ") + report;
    }
    Value alive;
    const bool answered = eventually(
        [&] {
          alive = driver().execute("return 1;");
          return alive == 1 || alive.contains("webdriverError");
        },
        30s);
    if (!answered) return "hang: the page did not answer within 30 s";
    if (alive != 1) return "death: " + alive.dump();
    return std::nullopt;
  }

  // Runs one step; a step that fails is counted and the round goes on,
  // unless the window is gone.
  bool step(const std::string& name, const std::function<::testing::AssertionResult()>& body) {
    const auto started = Clock::now();
    ::testing::AssertionResult result = body();
    Tally& tally = tallies_[name];
    if (result) {
      ++tally.passed;
    } else {
      ++tally.failed;
      tally.last_failure = result.message();
      const std::string message = result.message();
      std::cout << "  step " << name << " failed after "
                << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
                << " s: " << message.substr(0, 400) << "\n";
      screenshot("failed-" + name);
      // A user closes what the failed step left open.
      escape();
      escape();
    }
    if (auto end = verdict()) {
      ending_ = "after " + name + ": " + *end;
      return false;
    }
    return true;
  }

  void escape() {
    page(
        "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
        "return true;");
  }

  ::testing::AssertionResult scroll_and_press(const std::string& name, const std::string& scope) {
    page("const b = control(" + e2e::quoted(name) + ", " + e2e::quoted(scope) +
         "); if (b) b.scrollIntoView({block: 'center'}); return true;");
    return press(name, scope);
  }

  // One of the add-account dialog's mistakes, by round.
  ::testing::AssertionResult account_mistake(int round) {
    FirstAccount account = real_account();
    std::string expected;
    switch (round % 5) {
      case 0:
        account.password = "not-the-password";
        expected = "登录失败";
        break;
      case 1:
        account.imap_port = closed_port_;
        expected = "无法连接服务器";
        break;
      case 2:
        account.imap_port = servers_->imap.plain_port();
        expected = "安全连接失败";
        break;
      case 3:
        account.imap_port = silent_->port();
        expected = "连接超时";
        break;
      default:
        account.imap_host = std::string(64, 'n') + ".example.test";
        expected = "无法连接服务器";
        break;
    }
    if (auto opened = press("添加账户"); !opened) return opened;
    if (auto manual = press("IMAP 通用 / 手动配置", kAddAccountDialog); !manual) return manual;
    if (!wait_page("return !!document.querySelector('[data-testid=account-wizard-form]');"))
      return ::testing::AssertionFailure() << "no account form";
    if (auto filled = fill_account_form(account); !filled) return filled;
    if (auto saved = scroll_and_press("测试并保存", kAddAccountDialog); !saved) return saved;
    const bool shown = wait_page("const d = dialogNamed(" + e2e::quoted(kAddAccountDialog) +
                                     "); const a = d && d.querySelector('[role=alert]');"
                                     "return !!a && a.innerText.includes(" +
                                     e2e::quoted(expected) + ");",
                                 120s);
    escape();
    if (!shown) return ::testing::AssertionFailure() << "no \"" << expected << "\"";
    if (!wait_page("return !dialogNamed(" + e2e::quoted(kAddAccountDialog) + ");"))
      return ::testing::AssertionFailure() << "the dialog stayed open";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult sync_now() {
    if (auto pressed = press("立即同步"); !pressed) return pressed;
    if (!wait_page("const bar = document.querySelector('[data-testid=status-bar]');"
                   "return !!bar && bar.innerText.includes('就绪') && "
                   "!control('立即同步', bar).disabled;",
                   90s))
      return ::testing::AssertionFailure() << "the sync did not end";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult read_message(int round) {
    if (auto inbox = press("收件箱"); !inbox) return inbox;
    const std::string subject = subject_of(round % kMessages);
    std::optional<std::string> row;
    eventually([&] {
      return (row = driver().element_from(kPageHelpers + "return rowWith(" + e2e::quoted(subject) +
                                          ");"))
          .has_value();
    });
    if (!row || !driver().click_element(*row))
      return ::testing::AssertionFailure() << "no row " << subject;
    if (!wait_page("return !!document.querySelector('" + kReader + " iframe[sandbox]');"))
      return ::testing::AssertionFailure() << "the reader showed no body";
    return ::testing::AssertionSuccess();
  }

  // Presses the control `testid` and waits for one of the `outcomes`.
  ::testing::AssertionResult run_card(const std::string& testid,
                                      const std::vector<std::string>& outcomes) {
    if (auto clicked = click(testid); !clicked) return clicked;
    std::string any = "return false";
    for (const auto& o : outcomes) any += " || !!document.querySelector('[data-testid=" + o + "]')";
    if (!wait_page(any + ";", 2 * kWindowStep))
      return ::testing::AssertionFailure() << testid << " came to no outcome";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult translate() {
    const bool suggested =
        page("return !!document.querySelector('[data-testid=translate-suggested]');") == true;
    return run_card(suggested ? "translate-suggested" : "translate-run",
                    {"translate-toggle-original", "translate-error", "translate-confirm"});
  }

  ::testing::AssertionResult search(int round) {
    if (auto typed =
            fill("搜索邮件…", "topic " + std::to_string(round % kMessages) + kEnterKey, "");
        !typed)
      return typed;
    const bool found =
        wait_page("return !!document.querySelector('[data-testid=search-results]');");
    escape();
    if (!found) return ::testing::AssertionFailure() << "no results";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult rewrite_and_adopt(const std::string& op) {
    if (auto ran = run_card("ai-op-" + op, {"ai-diff-adopt", "ai-bar-error"}); !ran) return ran;
    if (page("return !!document.querySelector('[data-testid=ai-diff-adopt]');") != true)
      return ::testing::AssertionFailure() << "the rewrite failed: " << text_of("ai-bar-error");
    return click("ai-diff-adopt");
  }

  ::testing::AssertionResult reply(int round) {
    if (auto replied = press("回复", kReader); !replied) return replied;
    if (!wait_page("return !!document.querySelector('[data-testid=composer] textarea');"))
      return ::testing::AssertionFailure() << "no composer";
    auto body = driver().find("[data-testid=composer] textarea");
    if (!body || !driver().type_into(*body, "Friday works for me, round " + std::to_string(round)))
      return ::testing::AssertionFailure() << "could not type the reply";
    const bool large = round % 4 == 0;
    if (large) {
      Value dropped = driver().execute(R"JS(
        const n = arguments[0];
        const bytes = new Uint8Array(n);
        let x = 20261228;
        for (let i = 0; i < n; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
        const data = new DataTransfer();
        data.items.add(new File([bytes], "soak-20mib.bin", {type: "application/octet-stream"}));
        const target = document.querySelector("[data-testid=composer]");
        for (const type of ["dragenter", "dragover", "drop"])
          target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
        return data.files.length;)JS",
                                       Value::array({kAttachmentBytes}));
      if (dropped != 1) return ::testing::AssertionFailure() << "no drop: " << dropped.dump();
      if (!wait_page("return !!control('移除 soak-20mib.bin');", 6min))
        return ::testing::AssertionFailure() << "the attachment did not arrive";
    }
    if (auto plain = rewrite_and_adopt("polish"); !plain) return plain;
    if (auto rich = press("富文本", "[data-testid=composer]"); !rich) return rich;
    if (auto formal = rewrite_and_adopt("rewriteFormal"); !formal) return formal;
    const auto so_far = servers_->smtp.received();
    const std::size_t before = so_far ? so_far->size() : 0;
    if (auto sent = press("发送", "[data-testid=composer]"); !sent) return sent;
    const auto file_step = large ? 8min : 90s;
    if (!wait_page("return !!document.querySelector('[data-testid=attachment-intent]') || "
                   "!document.querySelector('[data-testid=composer]');",
                   file_step))
      return ::testing::AssertionFailure() << "the composer stayed";
    if (page("return !!document.querySelector('[data-testid=attachment-intent]');") == true) {
      if (auto anyway = press("仍然发送"); !anyway) return anyway;
    }
    auto received = servers_->smtp.wait_for_messages(before + 1, file_step);
    if (!received) return ::testing::AssertionFailure() << "not received: " << received.error();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult assistant_turn(int round) {
    // The title bar's button toggles the panel and says whether it is open.
    const std::string open =
        "const b = document.querySelector('[data-testid=assistant-button]');"
        "return !!b && b.getAttribute('aria-pressed') === 'true' && "
        "!!document.querySelector('#mail-assistant [data-testid=assistant-input]');";
    if (page(open) != true) {
      if (auto toggled = click("assistant-button"); !toggled) return toggled;
    }
    if (!wait_page(open)) return ::testing::AssertionFailure() << "the panel did not open";
    auto box = driver().find("[data-testid=assistant-input]");
    if (!box || !driver().type_into(*box, "Reply to Ann, round " + std::to_string(round)))
      return ::testing::AssertionFailure() << "could not type the question";
    if (auto sent = click("assistant-send"); !sent) return sent;
    if (!wait_page("return !document.querySelector('[data-testid=assistant-thinking]') && "
                   "(!!document.querySelector('[data-testid=draft-review]') || "
                   "!!document.querySelector('[data-testid=assistant-error]'));",
                   2 * kWindowStep))
      return ::testing::AssertionFailure() << "the turn came to no end";
    if (page("return !!document.querySelector('[data-testid=draft-review]');") != true)
      return ::testing::AssertionFailure() << "no draft card: " << text_of("assistant-error");
    if (auto dropped = press("丢弃", "[data-testid=review-actions]"); !dropped) return dropped;
    if (!wait_page("return !document.querySelector('[data-testid=draft-review]');"))
      return ::testing::AssertionFailure() << "the card stayed";
    return ::testing::AssertionSuccess();
  }

  // Eight checks held on loopback ports, answered one by one in a shuffled
  // order; with `reload` the page is replaced while they wait, and only the
  // new page's ping is awaited.
  ::testing::AssertionResult held_checks(bool reload, std::mt19937& random) {
    constexpr int kHeld = 8;
    HeldPorts held(kHeld, 300);
    if (!held.ok()) return ::testing::AssertionFailure() << "no held ports";
    Value ports = Value::array();
    for (int i = 0; i < kHeld; ++i) ports.push_back(held.port(i));
    driver().execute(R"JS(
      const [ports, closed] = arguments;
      window.__soakAnswers = [];
      ports.forEach((port, k) => {
        const cfg = {id: "held", displayName: "Held", email: "held@example.test",
          imapHost: "127.0.0.1", imapPort: closed, imapTls: "startTls",
          smtpHost: "127.0.0.1", smtpPort: port, smtpTls: "startTls", authMethod: "password",
          oauth: null, colorIndex: 0, signature: null, disabled: false};
        window.__KIV_BRIDGE__.invoke("account_check", {cfg, password: "held-secret"}).then(
          () => window.__soakAnswers.push(k), () => window.__soakAnswers.push(k));
      });
      return ports.length;)JS",
                     Value::array({ports, closed_port_}));
    if (!eventually(
            [&] {
              for (int i = 0; i < kHeld; ++i)
                if (!held.accepted(i)) return false;
              return true;
            },
            60s))
      return ::testing::AssertionFailure() << "the checks did not all connect";
    if (reload) {
      driver().execute("setTimeout(() => location.reload(), 0); return null;");
      if (!wait_page("return document.readyState === 'complete' && !window.__soakAnswers && "
                     "!!document.querySelector('[data-testid=app-shell]');",
                     60s))
        return ::testing::AssertionFailure() << "the reload did not come back";
    }
    std::vector<int> order(kHeld);
    for (int i = 0; i < kHeld; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) {
      held.release(i);
      if (reload) continue;
      if (!eventually(
              [&] {
                return driver().execute("return window.__soakAnswers.includes(arguments[0]);",
                                        Value::array({i})) == true;
              },
              60s))
        return ::testing::AssertionFailure() << "no answer for check " << i;
    }
    const Value ping = invoke("ping", Value::object());
    if (ping != Value{{"ok", true}, {"data", "pong"}})
      return ::testing::AssertionFailure() << "ping: " << ping.dump();
    return ::testing::AssertionSuccess();
  }

  // Past WebKit's release of the script context it reads messages into.
  // The pause is the user's, not a wait for a condition.
  ::testing::AssertionResult idle() {
    std::this_thread::sleep_for(12s);
    return ::testing::AssertionSuccess();
  }

  std::optional<testing::ProviderFake> provider_;
  std::shared_ptr<std::string> message_id_ = std::make_shared<std::string>();
  std::unique_ptr<testing::ScriptedServer> silent_;
  uint16_t closed_port_ = 0;
  std::map<std::string, Tally> tallies_;
  std::string ending_;
};

TEST_F(WindowSoak, Session) {
  const auto started = Clock::now();
  const auto until = started + std::chrono::minutes(g_minutes);
  // No account service: an optimised build takes none on loopback, and the
  // session signs in to none.
  ASSERT_TRUE(
      open(session_->env(true, {"SSL_CERT_FILE=" + bundle_.string()}), mail_binary(KIV_MAIL_BIN)));
  ASSERT_TRUE(add_first_imap_account(real_account()));
  ASSERT_TRUE(wait_page("return !!rowWith(" + e2e::quoted(subject_of(kMessages - 1)) + ");", 120s))
      << body_text();
  const Value slot{{"providerId", "openai"},
                   {"modelId", "gpt-6"},
                   {"baseUrl", provider_->origin() + "/v1"},
                   {"format", "openai_chat"}};
  const Value none{{"providerId", ""}, {"modelId", ""}, {"baseUrl", ""}, {"format", ""}};
  for (const char* slot_name : {"assistant", "summarizer"}) {
    ASSERT_EQ(
        invoke("ai_secret_set",
               Value{{"slot", slot_name}, {"providerId", "openai"}, {"secret", kModelKey}})["ok"],
        true);
  }
  const Value stored =
      invoke("ai_config_set",
             Value{{"cfg", Value{{"assistant", slot}, {"summarizer", slot}, {"embedding", none}}}});
  ASSERT_EQ(stored["ok"], true) << stored.dump();
  {
    const Value accounts = invoke("account_list", Value::object());
    const std::string account = accounts["data"][0]["id"];
    const Value folders = invoke("folder_list", Value{{"accountId", account}});
    for (const Value& f : folders["data"]) {
      if (f["name"] != "INBOX") continue;
      const Value listed = invoke("mail_list", Value{{"accountId", account},
                                                     {"folderId", f["id"]},
                                                     {"offset", 0},
                                                     {"limit", 1},
                                                     {"unread", false}});
      if (listed["ok"] == true && !listed["data"].empty()) *message_id_ = listed["data"][0]["id"];
    }
    ASSERT_FALSE(message_id_->empty());
  }
  // Ends the window's first page: the mail road starts from here.
  ASSERT_TRUE(press("收件箱"));

  std::mt19937 random(20261228);
  int round = 0;
  constexpr int kMaxRounds = 1000;
  for (; round < kMaxRounds && Clock::now() < until && ending_.empty(); ++round) {
    const auto round_started = Clock::now();
    // Each step runs only while the window lives.
    (void)(step("account-mistake", [&] { return account_mistake(round); }) &&
           step("sync-now", [&] { return sync_now(); }) &&
           step("read", [&] { return read_message(round); }) &&
           step("thread-summary",
                [&] {
                  return run_card("thread-summary-run",
                                  {"thread-summary-text", "thread-summary-error"});
                }) &&
           step("translate", [&] { return translate(); }) &&
           step("search", [&] { return search(round); }) &&
           step("read-again", [&] { return read_message(round + 1); }) &&
           step("reply-rewritten", [&] { return reply(round); }) &&
           step("assistant-draft", [&] { return assistant_turn(round); }) &&
           step("held-checks", [&] { return held_checks(round % 2 == 1, random); }) &&
           step("idle", [&] { return idle(); }));
    std::cout
        << "round " << round + 1 << " ended after "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - round_started).count()
        << " s, "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
        << " s in" << std::endl;
  }
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
  // Quitting runs the sanitizers' last checks (leaks) in the program.
  close_window();
  const std::string text = log();
  bool reported = false;
  for (const char* report : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
    reported = reported || text.find(report) != std::string::npos;
  if (reported && ending_.empty()) ending_ = "sanitizer report at the end";

  std::cout << "\nsoak: " << round << " rounds in " << ran.count() << " s ("
            << mail_binary(KIV_MAIL_BIN) << ")\n";
  for (const auto& [name, tally] : tallies_) {
    std::cout << "  " << name << ": " << tally.passed << " passed, " << tally.failed << " failed"
              << (tally.failed ? " (last: " + tally.last_failure.substr(0, 200) + ")" : "") << "\n";
  }
  std::cout << "  model requests: " << provider_->requests().size() << ", mails received: "
            << servers_->smtp.received().value_or(std::vector<testing::ReceivedMessage>{}).size()
            << "\n";
  std::cout << "  verdict: "
            << (ending_.empty() ? "no death, no sanitizer report, no hang" : ending_) << std::endl;
  if (!ending_.empty()) {
    const std::size_t from = text.size() > 20000 ? text.size() - 20000 : 0;
    std::cout << "--- the end of driver.log ---\n" << text.substr(from) << "\n";
  }
  EXPECT_TRUE(ending_.empty()) << ending_;
}

}  // namespace
}  // namespace kiv::e2e::soak

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--minutes") kiv::e2e::soak::g_minutes = std::atoi(argv[i + 1]);
  }
  kiv::e2e::soak::g_minutes = std::clamp(kiv::e2e::soak::g_minutes, 1, 600);
  return RUN_ALL_TESTS();
}
