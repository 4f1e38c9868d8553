// AI settings in the real window: "More" → "AI 设置" opens the panel on a
// slot stored with the loopback address of a provider fake that speaks
// OpenAI chat completions over plain http (allowed on 127.0.0.1). Testing
// from the panel shows the latency; a key the fake refuses shows the
// detail, never the key; after saving, the key is in neither the page nor
// its storage, and in no file of the session but the credential vault.
// The autonomy and rules sections below the slots: L3 shows its risk alert
// at once, a domain typed as "@Example.COM" is listed as "@example.com",
// built-in rules carry their badge, and level, whitelist and notification
// strictness are what the panel shows again after a restart.
// kiv-mail runs under WebDriver on a virtual display, in Chinese; run by
// CTest under xvfb-run and dbus-run-session (see CMakeLists.txt). Each
// state is kept as a screenshot beside the test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "base/json_value.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/provider_fake.h"

namespace kiv::e2e::ai_settings {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-window-secret-5d2e";
constexpr const char* kWrongKey = "sk-window-wrong-a71c";
constexpr const char* kTitle = "AI 设置";
constexpr const char* kReply =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":1,)"
    R"("total_tokens":13}})";

// Any key but the wrong one gets an answer; the refusal echoes the key, as
// providers do.
testing::ScriptedAnswer answer(const testing::RecordedRequest& request, std::size_t) {
  if (request.values("Authorization") ==
      std::vector<std::string>{std::string("Bearer ") + kWrongKey})
    return testing::failing_answer(
        401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kWrongKey +
                 R"(","type":"invalid_request_error","code":"invalid_api_key"}})");
  testing::ScriptedAnswer ok;
  ok.body = kReply;
  return ok;
}

class AiSettingsUi : public WindowSuite {
 protected:
  AiSettingsUi() : WindowSuite("kiv-ai-settings-window", KIV_E2E_OUT "/ai-settings") {}

  void start_peers() override {
    // The managed side asks the account service; it answers on loopback.
    ASSERT_TRUE(start_account_fake());
    provider_.emplace(answer);
  }

  std::string base_url() const { return model_url(); }

  // The panel's notice as shown, or "" while there is none.
  std::string notice() {
    Value v = page(
        "const d = dialogNamed('AI 设置'); const n = d && "
        "d.querySelector('[data-testid=ai-notice]');"
        "return n ? n.textContent : '';");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Waits for a notice matching `pattern`; the last one seen.
  std::string notice_matching(const std::regex& pattern) {
    std::string seen;
    eventually([&] { return std::regex_match(seen = notice(), pattern); }, 2 * kWindowStep);
    return seen;
  }

  // The window in Chinese, as a user there would see it, with the assistant
  // slot on the fake's address. The panel has no address field: the slot is
  // stored through the page's bridge, as a migrated or edited store would hold it.
  ::testing::AssertionResult open_with_loopback_slot() {
    if (auto r = open(window_env(), KIV_MAIL_BIN); !r) return r;
    page(
        "localStorage.setItem('kiv-mail-locale', 'zh-CN'); setTimeout(() => location.reload(), "
        "0);"
        "return null;");
    if (!wait_page("return document.documentElement.lang === 'zh-CN' && !!window.__KIV_BRIDGE__ "
                   "&& !!control('更多选项');"))
      return ::testing::AssertionFailure() << "no window in Chinese\n" << body_text();
    return store_model_slots({"assistant"}, base_url());
  }

  ::testing::AssertionResult open_settings() {
    if (auto r = press("更多选项"); !r) return r;
    if (auto r = press("AI 设置"); !r) return r;
    // The stored slot is read back: its model is chosen in the list.
    if (!wait_page(
            "const d = dialogNamed('AI 设置'); const m = d && d.querySelector("
            "'[data-testid=ai-settings-panel] [data-testid=ai-model]'); return !!m && m.value === "
            "'gpt-6';"))
      return ::testing::AssertionFailure() << "no panel on the stored slot\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult type_key(const std::string& key) {
    auto id = driver().find("[data-testid=ai-api-key]");
    if (!id || !driver().type_into(*id, key))
      return ::testing::AssertionFailure() << "could not type the key\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  std::string last_authorization() {
    const auto requests = provider_->requests();
    if (requests.empty()) return "";
    const auto values = requests.back().values("Authorization");
    return values.size() == 1 ? values[0] : "";
  }

  // Every file of the session but the credential vault, as one text.
  std::string files_but_the_vault() {
    const fs::path vault = session_->data_dir() / "kiv" / "credentials";
    std::string all;
    for (auto it = fs::recursive_directory_iterator(root(),
                                                    fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == vault) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ec;
      if (it->is_regular_file(ec)) all += read_file(it->path());
    }
    return all;
  }
};

TEST_F(AiSettingsUi, ALoopbackSlotTestsFromThePanelAndTheKeyStaysInTheVault) {
  ASSERT_TRUE(open_with_loopback_slot());
  ASSERT_TRUE(open_settings());
  ASSERT_TRUE(type_key(std::string(" ") + kKey + " "));
  ASSERT_TRUE(click("ai-test"));
  const std::regex connected("连接正常（[0-9]+ ms）");
  const std::string good = notice_matching(connected);
  ASSERT_TRUE(std::regex_match(good, connected)) << good << "\n" << body_text();
  ASSERT_FALSE(provider_->requests().empty());
  EXPECT_EQ(provider_->requests().back().path, "/v1/chat/completions");
  EXPECT_EQ(last_authorization(), std::string("Bearer ") + kKey);
  // The probe kept the slot's loopback address.
  EXPECT_EQ(invoke("ai_config_get", Value::object())["data"]["assistant"]["baseUrl"], base_url());
  screenshot("ai-settings-connected");

  // A refused key: the provider's code and message, without the key.
  ASSERT_TRUE(type_key(kWrongKey));
  ASSERT_TRUE(click("ai-test"));
  const std::regex refused("[A-Z][A-Z_]+: .+");
  const std::string detail = notice_matching(refused);
  ASSERT_TRUE(std::regex_match(detail, refused)) << detail << "\n" << body_text();
  EXPECT_EQ(last_authorization(), std::string("Bearer ") + kWrongKey);
  EXPECT_EQ(detail.find(kWrongKey), std::string::npos) << detail;
  screenshot("ai-settings-wrong-key");

  // Saved with the good key again: the field is empty, and the page and its
  // storage hold neither key.
  ASSERT_TRUE(type_key(kKey));
  ASSERT_TRUE(click("ai-save"));
  const std::regex saved("已保存。");
  ASSERT_TRUE(std::regex_match(notice_matching(saved), saved)) << body_text();
  EXPECT_EQ(page("return document.querySelector('[data-testid=ai-api-key]').value;"), "");
  const Value html = page("return document.body.innerHTML;");
  const Value storage =
      page("return JSON.stringify({local: {...localStorage}, session: {...sessionStorage}});");
  ASSERT_TRUE(html.is_string() && storage.is_string());
  for (const char* key : {kKey, kWrongKey}) {
    EXPECT_EQ(html.get<std::string>().find(key), std::string::npos) << key;
    EXPECT_EQ(storage.get<std::string>().find(key), std::string::npos) << key;
  }
  // The saved key is the one a test with an empty field uses.
  ASSERT_TRUE(click("ai-test"));
  const std::string again = notice_matching(connected);
  EXPECT_TRUE(std::regex_match(again, connected)) << again << "\n" << body_text();
  EXPECT_EQ(last_authorization(), std::string("Bearer ") + kKey);

  session_->activate("quit");
  EXPECT_TRUE(eventually([&] { return !session_->running_on_bus(); }));
  driver_->close();
  driver_.reset();
  // Store, web view storage, caches, logs: no key outside the vault.
  EXPECT_TRUE(fs::is_directory(session_->data_dir() / "kiv" / "credentials"));
  const std::string files = files_but_the_vault();
  // The scan reaches the store: the slot's address is in it.
  EXPECT_NE(files.find(base_url()), std::string::npos);
  for (const char* key : {kKey, kWrongKey}) EXPECT_EQ(files.find(key), std::string::npos) << key;
}

// A credential vault that cannot be read: saving a key and testing with the
// stored one show the secret port's texts, never the store's own reason.
TEST_F(AiSettingsUi, ABrokenVaultShowsTheSecretPortsTexts) {
  const fs::path vault = session_->data_dir() / "kiv" / "credentials";
  fs::create_directories(vault);
  fs::permissions(vault, fs::perms::owner_all);
  std::ofstream(vault / "credentials.enc") << "{\"entr";
  ASSERT_TRUE(open_with_loopback_slot());
  ASSERT_TRUE(open_settings());

  ASSERT_TRUE(type_key(kKey));
  ASSERT_TRUE(click("ai-save"));
  const std::regex not_saved("钥匙串不可用：.*");
  EXPECT_EQ(notice_matching(not_saved), "钥匙串不可用：credential save failed") << body_text();
  screenshot("ai-settings-vault-not-saved");

  // A blank field stores nothing: the test reads the stored key.
  ASSERT_TRUE(type_key(" "));
  ASSERT_TRUE(click("ai-test"));
  EXPECT_EQ(notice_matching(std::regex("钥匙串不可用：credential unavailable.*")),
            "钥匙串不可用：credential unavailable; sign in again")
      << body_text();
  EXPECT_EQ(body_text().find("corrupt"), std::string::npos);
  EXPECT_TRUE(provider_->requests().empty());
  screenshot("ai-settings-vault-unreadable");
}

class AiSettingsSectionsUi : public AiSettingsUi {
 protected:
  // The window in Chinese with its bridge up.
  ::testing::AssertionResult start() {
    if (auto r = open(window_env(), KIV_MAIL_BIN); !r) return r;
    // The page before the reload is marked: on a restart it is already in
    // Chinese, and a control found on it goes stale with the reload.
    page(
        "localStorage.setItem('kiv-mail-locale', 'zh-CN'); window.__kivBeforeReload = true;"
        "setTimeout(() => location.reload(), 0); return null;");
    if (!wait_page("return !window.__kivBeforeReload && document.documentElement.lang === 'zh-CN'"
                   " && !!window.__KIV_BRIDGE__ && !!control('更多选项');"))
      return ::testing::AssertionFailure() << "no window in Chinese\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  // The panel; whether it shows the sections is the build's choice.
  ::testing::AssertionResult open_panel() {
    if (auto r = press("更多选项"); !r) return r;
    if (auto r = press("AI 设置"); !r) return r;
    if (!wait_page("const d = dialogNamed('AI 设置');"
                   "return !!d && !!d.querySelector('[data-testid=ai-settings-panel]');"))
      return ::testing::AssertionFailure() << "no AI settings panel\n" << body_text();
    return ::testing::AssertionSuccess();
  }
  // The lower sections once their stored values have answered (the
  // strictness buttons stay off until then).
  ::testing::AssertionResult sections_loaded() {
    if (!wait_page(
            "const s = document.querySelector('[data-testid=rules-panel] "
            "[data-testid=notify-smart]');"
            "return !!s && !s.disabled && !!document.querySelector('[data-testid=rules-list] "
            "li');"))
      return ::testing::AssertionFailure() << "no autonomy and rules sections\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult type_into(const char* testid, const std::string& text) {
    auto id = driver().find(std::string("[data-testid=") + testid + "]");
    if (!id || !driver().type_into(*id, text))
      return ::testing::AssertionFailure() << "could not type into " << testid << "\n"
                                           << body_text();
    return ::testing::AssertionSuccess();
  }

  std::string text_of(const char* testid) {
    Value v = page(std::string("const e = document.querySelector('[data-testid=") + testid +
                   "]'); return e ? e.textContent : '';");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // What the sections show: the level, the risk alert, the whitelist rows
  // and the strictness, as one text.
  std::string shown() {
    Value v = page(
        "const d = document;"
        "const level = ['L1','L2','L3'].find(l => d.querySelector(`[data-testid=autonomy-${l}]`)"
        "?.checked) ?? '-';"
        "const risk = d.querySelector('[data-testid=autonomy-l3-risk]')?.textContent ?? '';"
        "const rows = [...d.querySelectorAll('[data-testid=autonomy-whitelist] > li')].map(li =>"
        " [...li.children].slice(0, 2).map(c => c.textContent).join(' ')).join(';');"
        "const strict = ['all','smart','contactsOnly'].find(s => d.querySelector("
        "`[data-testid=notify-${s}]`)?.checked) ?? '-';"
        "return [level, risk, rows, strict].join('|');");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

TEST_F(AiSettingsSectionsUi, AutonomyWhitelistAndStrictnessSurviveARestart) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(open_panel());
  ASSERT_TRUE(sections_loaded());

  // Every listed rule of a fresh store is a built-in one: badged, with no
  // delete button.
  EXPECT_TRUE(wait_page(
      "const rows = [...document.querySelectorAll('[data-testid=rules-list] > li')];"
      "return rows.length > 0 && rows.every(r => r.querySelector('[data-testid^=rule-builtin-]')"
      "?.textContent === '内置' && !r.querySelector('[data-testid^=rule-delete-]'));"))
      << body_text();

  const std::string risk =
      "L3 风险：自动发送走 SMTP 直出，发出后无法撤回、无法收回。邮件会真的到达对方邮箱。";
  ASSERT_TRUE(click("autonomy-L3"));
  EXPECT_TRUE(
      wait_page("return document.querySelector('[data-testid=autonomy-l3-risk]')"
                "?.textContent === " +
                quoted(risk) + ";"))
      << body_text();
  EXPECT_TRUE(eventually([&] { return text_of("autonomy-notice") == "自治度设置已保存。"; }))
      << text_of("autonomy-notice");

  ASSERT_TRUE(click("autonomy-domain-toggle"));
  ASSERT_TRUE(type_into("autonomy-entry", "@Example.COM"));
  ASSERT_TRUE(click("autonomy-add"));
  const std::string expected = "L3|" + risk + "|@example.com 域级|";
  EXPECT_TRUE(eventually([&] { return shown().starts_with(expected); })) << shown();
  // The stored config is the one shown.
  Value stored;
  EXPECT_TRUE(eventually([&] {
    stored = invoke("ai_autonomy_get", Value::object());
    Value& data = stored["data"];
    return stored["ok"] == true && data["level"] == "whitelistAuto" &&
           data["whitelist"].size() == 1 && data["whitelist"][0]["value"] == "@example.com" &&
           data["whitelist"][0]["domainRule"] == true;
  })) << stored.dump();

  ASSERT_TRUE(click("notify-contactsOnly"));
  EXPECT_TRUE(
      wait_page("const c = document.querySelector('[data-testid=notify-contactsOnly]');"
                "return c.checked && !c.disabled;"));
  EXPECT_EQ(shown(), expected + "contactsOnly");
  screenshot("ai-settings-autonomy");

  // Quit from the tray and start again on the same data directory.
  session_->activate("quit");
  ASSERT_TRUE(eventually([&] { return !session_->running_on_bus(); }));
  driver_->close();
  driver_.reset();
  ASSERT_TRUE(start());
  ASSERT_TRUE(open_panel());
  ASSERT_TRUE(sections_loaded());
  EXPECT_TRUE(eventually([&] { return shown() == expected + "contactsOnly"; })) << shown();
  screenshot("ai-settings-autonomy-restarted");
}

}  // namespace
}  // namespace kiv::e2e::ai_settings
