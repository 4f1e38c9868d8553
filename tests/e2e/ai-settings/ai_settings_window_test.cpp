// AI settings in the real window: "More" → "AI 设置" opens the panel on a
// slot stored with the loopback address of a provider fake that speaks
// OpenAI chat completions over plain http (allowed on 127.0.0.1). Testing
// from the panel shows the latency; a key the fake refuses shows the
// detail, never the key; after saving, the key is in neither the page nor
// its storage, and in no file of the session but the credential vault.
// kiv-mail runs under WebDriver on a virtual display, in Chinese; run by
// CTest under xvfb-run and dbus-run-session (see CMakeLists.txt). Each
// state is kept as a screenshot beside the test binary.
#include <gtest/gtest.h>

#include <chrono>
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
  AiSettingsUi() : WindowSuite("kiv-ai-settings-window", KIV_E2E_OUT) {}

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    // The managed side asks the account service; it answers on loopback.
    auto center = testing::MailCenterFake::start();
    ASSERT_TRUE(center) << center.error();
    center_.emplace(std::move(*center));
    provider_.emplace(answer);
  }

  void TearDown() override {
    close_window();
    provider_.reset();
    center_.reset();
    WindowSuite::TearDown();
  }

  std::string base_url() const { return provider_->origin() + "/v1"; }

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

  // A command through the page's own bridge, its answer envelope.
  Value invoke(const std::string& name, const Value& args) {
    Value v = driver().execute_async(
        invoke_script("window.__KIV_BRIDGE__.invoke(" + quoted(name) + ", " + args.dump() + ")"));
    return v.is_object() && v.contains("resolved") ? v["resolved"] : v;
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

  ::testing::AssertionResult click(const char* testid) {
    if (!wait_page(std::string("const b = document.querySelector('[data-testid=") + testid +
                   "]'); return !!b && !b.disabled;") ||
        !driver().click(std::string("[data-testid=") + testid + "]"))
      return ::testing::AssertionFailure() << "could not press " << testid << "\n" << body_text();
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

  std::optional<testing::MailCenterFake> center_;
  std::optional<testing::ProviderFake> provider_;
};

TEST_F(AiSettingsUi, ALoopbackSlotTestsFromThePanelAndTheKeyStaysInTheVault) {
  ASSERT_TRUE(
      open(session_->env(true, {"KIV_ACCOUNT_BASE_URL=" + center_->origin()}), KIV_MAIL_BIN));
  // The page in Chinese, as a user there would see it.
  page(
      "localStorage.setItem('kiv-mail-locale', 'zh-CN'); setTimeout(() => location.reload(), 0);"
      "return null;");
  ASSERT_TRUE(
      wait_page("return document.documentElement.lang === 'zh-CN' && !!window.__KIV_BRIDGE__ &&"
                " !!control('更多选项');"))
      << body_text();

  // The panel has no address field: the slot is stored with the fake's
  // address through the page's bridge, as a migrated or edited store would hold it.
  const Value slot{{"providerId", "openai"},
                   {"modelId", "gpt-6"},
                   {"baseUrl", base_url()},
                   {"format", "openai_chat"}};
  const Value none{{"providerId", ""}, {"modelId", ""}, {"baseUrl", ""}, {"format", ""}};
  const Value stored =
      invoke("ai_config_set",
             Value{{"cfg", Value{{"assistant", slot}, {"summarizer", none}, {"embedding", none}}}});
  ASSERT_EQ(stored["ok"], true) << stored.dump();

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

}  // namespace
}  // namespace kiv::e2e::ai_settings
