#include "tests/e2e/support/window_suite.h"

#include <fstream>
#include <iostream>
#include <optional>

#include "tests/e2e/support/page_helpers.h"

namespace kiv::e2e {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

WindowSuite::WindowSuite(std::string prefix, fs::path out)
    : prefix_(std::move(prefix)), out_(std::move(out)) {}

void WindowSuite::SetUp() {
  ASSERT_FALSE(env_or("DISPLAY").empty() || env_or("DBUS_SESSION_BUS_ADDRESS").empty())
      << "run under xvfb-run and dbus-run-session";
  auto dir = testing::TempDir::create(prefix_);
  ASSERT_TRUE(dir) << dir.error();
  root_ = std::make_unique<testing::TempDir>(std::move(*dir));
  session_ = std::make_unique<WindowSession>(root_->path());
}

void WindowSuite::TearDown() {
  close_window();
  // What the program and the driver said, for the failure's reader.
  if (HasFailure() && root_) {
    const std::string log = read_file(root() / "driver.log");
    const size_t from = log.size() > 12000 ? log.size() - 12000 : 0;
    std::cerr << "--- the end of driver.log ---\n" << log.substr(from) << "\n---\n";
  }
  session_.reset();
  root_.reset();
}

::testing::AssertionResult WindowSuite::open(const std::vector<std::string>& environment,
                                             const std::string& binary) {
  driver_ = std::make_unique<Driver>();
  return open_window(*driver_, environment, root() / "driver.log", binary);
}

void WindowSuite::close_window() {
  if (driver_) {
    if (session_) {
      EXPECT_TRUE(session_->end_program()) << "the window did not quit";
    }
    driver_->close();
  }
  driver_.reset();
}

Value WindowSuite::page(const std::string& script) {
  return driver_->execute(kPageHelpers + script);
}

bool WindowSuite::wait_page(const std::string& script, std::chrono::milliseconds limit) {
  return eventually([&] { return page(script) == true; }, limit);
}

std::string WindowSuite::body_text() {
  Value v = driver_->execute("return document.body.innerText;");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

::testing::AssertionResult WindowSuite::press(const std::string& name, const std::string& scope) {
  const std::string look =
      "return control(" + quoted(name) + ", " + (scope.empty() ? "null" : quoted(scope)) + ");";
  std::optional<std::string> id;
  eventually([&] { return (id = driver_->element_from(kPageHelpers + look)).has_value(); },
             kWindowStep);
  if (!id)
    return ::testing::AssertionFailure() << "no control named " << name << "\n" << body_text();
  if (!driver_->click_element(*id))
    return ::testing::AssertionFailure() << "could not click " << name << ": " << driver_->error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WindowSuite::fill(const std::string& label, const std::string& text,
                                             const std::string& scope) {
  auto id = driver_->element_from(kPageHelpers + "return field(" + quoted(label) + ", " +
                                  quoted(scope) + ");");
  if (!id) return ::testing::AssertionFailure() << "no field labelled " << label;
  if (!driver_->type_into(*id, text))
    return ::testing::AssertionFailure() << "could not type into " << label;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WindowSuite::open_first_account_form() {
  if (!wait_page("return !!document.querySelector('[data-testid=onboarding-card]');"))
    return ::testing::AssertionFailure() << "no onboarding card\n" << body_text();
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

::testing::AssertionResult WindowSuite::fill_account_form(const FirstAccount& account) {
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

::testing::AssertionResult WindowSuite::add_first_imap_account(const FirstAccount& account) {
  if (auto form = open_first_account_form(); !form) return form;
  if (auto filled = fill_account_form(account); !filled) return filled;
  if (auto saved = press("测试并保存", kAddAccountDialog); !saved) return saved;
  if (!wait_page("return !dialogNamed('添加账户');", 60s))
    return ::testing::AssertionFailure() << "the wizard stayed open\n" << body_text();
  return ::testing::AssertionSuccess();
}

json::Value WindowSuite::invoke(const std::string& name, const json::Value& args) {
  json::Value v = driver().execute_async(
      invoke_script("window.__KIV_BRIDGE__.invoke(" + quoted(name) + ", " + args.dump() + ")"));
  return v.is_object() && v.contains("resolved") ? v["resolved"] : v;
}

::testing::AssertionResult WindowSuite::click(const std::string& testid) {
  const std::string selector = "[data-testid=" + testid + "]";
  if (!wait_page("const b = document.querySelector('" + selector +
                 "'); return !!b && !b.disabled;") ||
      !driver().click(selector))
    return ::testing::AssertionFailure() << "could not press " << testid << "\n" << body_text();
  return ::testing::AssertionSuccess();
}

std::string WindowSuite::text_of(const std::string& testid) {
  json::Value v = page("const e = document.querySelector('[data-testid=" + testid +
                       "]'); return e ? e.textContent : null;");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

void WindowSuite::screenshot(const std::string& name) {
  std::ofstream(out_ / (name + ".png"), std::ios::binary) << driver_->screenshot_png();
}

std::filesystem::path WindowSuite::write_ca_bundle(const std::filesystem::path& ca_file) {
  const std::filesystem::path bundle = root() / "ca-bundle.pem";
  std::ofstream(bundle) << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                        << read_file(ca_file);
  return bundle;
}

}  // namespace kiv::e2e
