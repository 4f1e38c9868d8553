/*
 * Drives the kiv-mail page in a user's terms, such as pressing a control by name or filling a
 * field by its label, and runs the fixture around it. Look-ups put kPageHelpers in front of a
 * script and run it through the Driver, and many poll until the page has caught up; invoke()
 * instead calls the back end through the page's bridge. WindowSuite holds the state beneath:
 * SetUp() makes the home and session and then starts the peers, open() launches a window in them,
 * and TearDown() takes everything down from the window outwards. The session has to outlive the
 * window, because the window is quit through it.
 */
#include "tests/e2e/support/window_suite.h"

#include <fstream>
#include <iostream>
#include <optional>

#include "tests/e2e/support/page_helpers.h"

namespace kiv::e2e {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// --- the page steps ---

Value PageSteps::page(const std::string& script) { return driver().execute(kPageHelpers + script); }

bool PageSteps::wait_page(const std::string& script, std::chrono::milliseconds limit) {
  return eventually([&] { return page_true(script); }, limit);
}

std::string PageSteps::body_text() {
  Value v = driver().execute("return document.body.innerText;");
  // A reply that is no string is dumped as JSON, so the assertion messages that quote this text
  // show what came back instead.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool PageSteps::shows(const std::string& text, std::chrono::milliseconds limit) {
  // innerText leaves out what is not rendered, so hidden text does not count. The match is a
  // case-sensitive substring: "Sent" is also found in "Sent items".
  return wait_page("return document.body.innerText.includes(" + quoted(text) + ");", limit);
}

::testing::AssertionResult PageSteps::press(const std::string& name, const std::string& scope) {
  // An empty scope reaches the page helper as the literal null, not as an empty string.
  const std::string look =
      "return control(" + quoted(name) + ", " + (scope.empty() ? "null" : quoted(scope)) + ");";
  std::optional<std::string> id;
  // The result of eventually() is dropped because `id` carries it: each poll overwrites `id`, so
  // it is empty exactly when the last poll found nothing.
  eventually([&] { return (id = driver().element_from(kPageHelpers + look)).has_value(); },
             kWindowStep);
  if (!id)
    return ::testing::AssertionFailure() << "no control named " << name << "\n" << body_text();
  if (!driver().click_element(*id))
    return ::testing::AssertionFailure() << "could not click " << name << ": " << driver().error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::fill(const std::string& label, const std::string& text,
                                           const std::string& scope) {
  // Unlike press(), this looks once and does not wait, so the form must already be on the page;
  // open_first_account_form() waits for it before fill_account_form() comes here.
  auto id = driver().element_from(kPageHelpers + "return field(" + quoted(label) + ", " +
                                  (scope.empty() ? "null" : quoted(scope)) + ");");
  if (!id) return ::testing::AssertionFailure() << "no field labelled " << label;
  if (!driver().type_into(*id, text))
    return ::testing::AssertionFailure() << "could not type into " << label;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::open_row(const std::string& text) {
  std::optional<std::string> id;
  eventually([&] {
    return (id = driver().element_from(kPageHelpers + "return rowWith(" + quoted(text) + ");"))
        .has_value();
  });
  if (!id) return ::testing::AssertionFailure() << "no row with " << text << "\n" << body_text();
  if (!driver().click_element(*id))
    return ::testing::AssertionFailure() << "could not click the row";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::open_message(const std::string& subject,
                                                   const std::string& row_text) {
  if (auto opened = open_row(row_text.empty() ? subject : row_text); !opened) return opened;
  // The heading must equal the subject in full, so a message still open from before does not pass
  // unless it has the same subject: "Re: Lunch" is not taken for "Lunch".
  if (!wait_page("const h = document.querySelector('[data-testid=reader-pane] h1'); "
                 "return !!h && h.textContent === " +
                 quoted(subject) + ";"))
    return ::testing::AssertionFailure() << "the reader does not show " << subject << "\n"
                                         << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::press_in_row(const std::string& subject,
                                                   const std::string& name) {
  // While the row is missing, `r &&` ends the script with an empty result instead of searching for
  // the control, and the poll below tries again.
  const std::string look =
      "const r = rowWith(" + quoted(subject) + "); return r && control(" + quoted(name) + ", r);";
  std::optional<std::string> id;
  eventually([&] { return (id = driver().element_from(kPageHelpers + look)).has_value(); });
  if (!id) return ::testing::AssertionFailure() << "no " << name << " on " << subject;
  if (driver().click_element(*id)) return ::testing::AssertionSuccess();
  // When WebDriver cannot make the click, the page does it itself. The substr keeps the part of
  // `look` before its last "return", which is the `const r = rowWith(...);` statement, and the
  // added text looks the control up afresh. A click() from script needs no pointer position, so
  // the control need not be reachable on screen.
  if (page_true(look.substr(0, look.rfind("return")) + "const c = control(" + quoted(name) +
                ", r); if (!c) return false; c.click(); return true;")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "could not press " << name << " on " << subject;
}

json::Value PageSteps::invoke(const std::string& name, const json::Value& args) {
  json::Value v = driver().execute_async(
      invoke_script("window.__KIV_BRIDGE__.invoke(" + quoted(name) + ", " + args.dump() + ")"));
  // A fulfilled call gives its bare value; anything else is returned whole, so a rejection arrives
  // as an object with "rejected" and the reason.
  return v.is_object() && v.contains("resolved") ? v["resolved"] : v;
}

::testing::AssertionResult PageSteps::click(const std::string& testid) {
  // The id stands unquoted in the attribute selector, so it must be a plain CSS identifier such as
  // app-shell; one with a space would make the selector invalid.
  const std::string selector = "[data-testid=" + testid + "]";
  // Waiting for the element alone would not do: clicking a disabled button has no effect, so the
  // wait also covers the time until it is enabled.
  if (!wait_page("const b = document.querySelector('" + selector +
                 "'); return !!b && !b.disabled;") ||
      !driver().click(selector))
    return ::testing::AssertionFailure() << "could not press " << testid << "\n" << body_text();
  return ::testing::AssertionSuccess();
}

std::string PageSteps::text_of(const std::string& testid) {
  json::Value v = page("const e = document.querySelector('[data-testid=" + testid +
                       "]'); return e ? e.textContent : null;");
  // A missing element makes the script return null, which comes out as the text "null"; an element
  // without text gives an empty string.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool PageSteps::screenshot(const std::string& name) {
  const std::string png = driver().screenshot_png();
  std::ofstream(out_ / (name + ".png"), std::ios::binary) << png;
  // The file is written whatever came back; the result tells only whether it has more than 1000
  // bytes, so an empty picture leaves an empty file and false.
  return png.size() > 1000;
}

::testing::AssertionResult PageSteps::open_first_account_form() {
  if (!wait_page("return !!document.querySelector('[data-testid=onboarding-card]');"))
    return ::testing::AssertionFailure() << "no onboarding card\n" << body_text();
  // The order is the path through the page. The labels after 简体中文 are Chinese, as are those
  // fill_account_form() looks for, so the language is switched first. The last press is looked up
  // only inside the add-account dialog, so that dialog must be open by then.
  const std::pair<const char*, std::string> presses[] = {
      {"More options", ""},
      {"简体中文", ""},
      {"添加你的第一个邮箱账户", ""},
      {"IMAP 通用 / 手动配置", kAddAccountDialog}};
  for (const auto& [name, scope] : presses) {
    if (auto pressed = press(name, scope); !pressed) return pressed;
  }
  if (!wait_page("return !!document.querySelector('[data-testid=account-wizard-form]');"))
    return ::testing::AssertionFailure() << "no account form\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::fill_account_form(const FirstAccount& account) {
  // Ports become text because fill() types its value as keys. The first field that fails ends the
  // loop and leaves those before it filled in.
  const std::pair<const char*, std::string> fields[] = {
      {"显示名", account.display_name},
      {"邮箱地址", account.email},
      {"密码", account.password},
      {"IMAP 主机", account.imap_host},
      {"IMAP 端口", std::to_string(account.imap_port)},
      {"SMTP 主机", account.smtp_host},
      {"SMTP 端口", std::to_string(account.smtp_port)},
  };
  for (const auto& [label, value] : fields) {
    if (auto typed = fill(label, value, kAddAccountDialog); !typed) return typed;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::add_first_imap_account(const FirstAccount& account) {
  if (auto form = open_first_account_form(); !form) return form;
  if (auto filled = fill_account_form(account); !filled) return filled;
  if (auto saved = press("测试并保存", kAddAccountDialog); !saved) return saved;
  // The press only sets the test and save going; the step counts as done once the dialog has gone,
  // for which it allows 60 seconds.
  if (!wait_page("return !dialogNamed('添加账户');", 60s))
    return ::testing::AssertionFailure() << "the wizard stayed open\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::store_model_slots(const std::vector<std::string>& slots,
                                                        const std::string& base_url) {
  // The whole configuration is sent each time, so a slot not named in `slots` goes out with empty
  // values: {"assistant"} fills that one and blanks the summarizer and embedding.
  const Value none{{"providerId", ""}, {"modelId", ""}, {"baseUrl", ""}, {"format", ""}};
  Value cfg{{"assistant", none}, {"summarizer", none}, {"embedding", none}};
  for (const auto& slot : slots) {
    cfg[slot] = Value{{"providerId", "openai"},
                      {"modelId", "gpt-6"},
                      {"baseUrl", base_url},
                      {"format", "openai_chat"}};
  }
  const Value stored = invoke("ai_config_set", Value{{"cfg", cfg}});
  if (stored["ok"] != true) return ::testing::AssertionFailure() << stored.dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PageSteps::set_model_slots(const std::vector<std::string>& slots,
                                                      const std::string& base_url,
                                                      const std::string& key) {
  for (const auto& slot : slots) {
    // Each slot gets its own copy of the key, stored before the configuration is sent. A refusal
    // returns at once: the keys of earlier slots stay stored and the configuration is not touched.
    const Value secret =
        invoke("ai_secret_set", Value{{"slot", slot}, {"providerId", "openai"}, {"secret", key}});
    if (secret["ok"] != true) return ::testing::AssertionFailure() << secret.dump();
  }
  return store_model_slots(slots, base_url);
}

// Gives the id of the first message mail_list returns for the first account's INBOX. The result is
// an empty string when there is no account, no INBOX or no message in it, or when a call answers
// without ok, so callers must check for empty before using it.
std::string PageSteps::first_inbox_message() {
  const Value accounts = invoke("account_list", Value::object());
  if (accounts["ok"] != true || accounts["data"].empty()) return {};
  const std::string account = accounts["data"][0]["id"];
  const Value folders = invoke("folder_list", Value{{"accountId", account}});
  if (folders["ok"] != true) return {};
  for (const Value& f : folders["data"]) {
    if (f["name"] != "INBOX") continue;
    const Value listed = invoke("mail_list", Value{{"accountId", account},
                                                   {"folderId", f["id"]},
                                                   {"offset", 0},
                                                   {"limit", 1},
                                                   {"unread", false}});
    if (listed["ok"] == true && !listed["data"].empty()) return listed["data"][0]["id"];
  }
  return {};
}

// --- the session around the window ---

std::expected<WindowHome, std::string> make_window_home(const std::string& prefix) {
  // Checked before anything is created, since the window needs both a display and a session bus;
  // the error names the wrappers that provide them.
  if (env_or("DISPLAY").empty() || env_or("DBUS_SESSION_BUS_ADDRESS").empty())
    return std::unexpected("run under xvfb-run and dbus-run-session");
  auto dir = testing::TempDir::create(prefix);
  if (!dir) return std::unexpected(dir.error());
  WindowHome home;
  home.root = std::make_unique<testing::TempDir>(std::move(*dir));
  // The session only keeps the path, while `root` owns the directory, so `root` is set first and
  // must live longer than the session.
  home.session = std::make_unique<WindowSession>(home.root->path());
  return home;
}

void end_window(std::unique_ptr<Driver>& driver, const WindowSession* session) {
  // Every test runs on the suite's one bus: a window a test leaves behind,
  // or one still ending, would take the next launch as its own.
  if (session) {
    EXPECT_TRUE(session->end_program()) << "the window did not quit";
  }
  // The driver is closed after the program has quit, because close() ends the WebDriver session
  // but not the program. A null session or driver is skipped, so this also works for a test that
  // never opened a window or has already closed it.
  if (driver) driver->close();
  driver.reset();
}

fs::path write_ca_bundle(const fs::path& root, const fs::path& ca_file) {
  const fs::path bundle = root / "ca-bundle.pem";
  // The system's certificates stay in the bundle beside the test's own. The newline keeps an END
  // line and the next BEGIN line apart should the first file not end in one. The stream is a
  // temporary, so the file is closed before its path is returned.
  std::ofstream(bundle) << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                        << read_file(ca_file);
  return bundle;
}

// --- the fixture ---

WindowSuite::WindowSuite(std::string prefix, fs::path out)
    : PageSteps(std::move(out)), prefix_(std::move(prefix)) {}

void WindowSuite::SetUp() {
  auto home = make_window_home(prefix_);
  ASSERT_TRUE(home) << home.error();
  root_ = std::move(home->root);
  session_ = std::move(home->session);
  // A failed ASSERT above returns from SetUp(), so the peers start only once root_ and session_
  // are set.
  start_peers();
}

void WindowSuite::TearDown() {
  // The window goes first, while the servers it talks to are still up. root_ goes last because
  // driver.log is read from it.
  close_window();
  provider_.reset();
  stop_peers();
  center_.reset();
  // What the program and the driver said, for the failure's reader.
  if (HasFailure() && root_) {
    const std::string log = read_file(root() / "driver.log");
    // Keeps the last 12000 bytes: a log of 15000 is printed from byte 3000, a shorter one from its
    // start.
    const size_t from = log.size() > 12000 ? log.size() - 12000 : 0;
    std::cerr << "--- the end of driver.log ---\n" << log.substr(from) << "\n---\n";
  }
  session_.reset();
  root_.reset();
}

::testing::AssertionResult WindowSuite::open(const std::vector<std::string>& environment,
                                             const std::string& binary) {
  // Each call makes a new Driver. Call close_window() before a second open(), or the program still
  // running would take over the launch.
  driver_ = std::make_unique<Driver>();
  // The lifetime has to be set before the start to count for this session.
  driver_->set_lifetime(window_lifetime_);
  return open_window(*driver_, environment, root() / "driver.log", binary);
}

void WindowSuite::close_window() { end_window(driver_, session_.get()); }

std::vector<std::string> WindowSuite::window_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  // The address is added only if start_account_fake() has already run, so call that before
  // building the environment. Entries in `extra` follow it.
  if (center_) env.push_back("KIV_ACCOUNT_BASE_URL=" + center_->origin());
  env.insert(env.end(), extra.begin(), extra.end());
  return session_->env(true, env);
}

::testing::AssertionResult WindowSuite::start_account_fake() {
  auto center = testing::MailCenterFake::start();
  if (!center) return ::testing::AssertionFailure() << center.error();
  center_.emplace(std::move(*center));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WindowSuite::sign_in_vendor(const std::string& user) {
  // Needs center_ from start_account_fake() and an open window whose environment came from
  // window_env(). The flow is started first, because the fake can only complete one that has
  // begun.
  if (invoke("ai_login_start", Value::object())["ok"] != true)
    return ::testing::AssertionFailure() << "no sign-in flow";
  if (!eventually([&] { return center_->account().complete_latest(user); }))
    return ::testing::AssertionFailure() << "the flow did not complete";
  if (!eventually([&] {
        const Value status = invoke("ai_login_status", Value::object());
        return status["data"].is_object() && status["data"].contains("loggedIn");
      }))
    return ::testing::AssertionFailure() << invoke("ai_login_status", Value::object()).dump();
  // The session learns its user id here, before anything is dispatched
  // under it: a send is only ever booked again for that same identity.
  if (const Value me = invoke("ai_account_me", Value::object()); me["ok"] != true)
    return ::testing::AssertionFailure() << me.dump();
  return ::testing::AssertionSuccess();
}

}  // namespace kiv::e2e
