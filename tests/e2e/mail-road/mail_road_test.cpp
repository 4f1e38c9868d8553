// The mail road in the real window: kiv-mail under WebDriver on a virtual
// display, against real Dovecot and aiosmtpd on loopback, from the first
// start on an empty data directory to a restart with both servers gone.
// The steps build on each other and run in order; each one saves a
// screenshot under the build directory. Run by CTest under xvfb-run and
// dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/json_value.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_session.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::e2e::mail_road {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kRoadUser = {"alice@example.test", "alice-secret"};
const std::string kHtmlSubject = "路测：HTML 正文";
const std::string kRoadLink = "https://example.test/road?q=1&x=%E8%B7%AF#part";
const std::string kAttachmentName = "road-20mib.bin";
constexpr size_t kAttachmentBytes = 20u << 20;
// The file dropped onto the composer: the same generator runs in the page.
constexpr uint32_t kAttachmentSeed = 20261217;

std::string attachment_bytes() {
  std::string bytes(kAttachmentBytes, '\0');
  uint32_t x = kAttachmentSeed;
  for (auto& byte : bytes) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Scope of the reader pane's own buttons.
const std::string kReader = "[data-testid=reader-pane]";
// WebDriver's key for Enter.
const std::string kEnterKey = "\xEE\x80\x87";

// A message from the road's sender to its user; `headers` go after the
// common ones, each with its CRLF.
std::string road_message(const std::string& subject, const std::string& date, const std::string& id,
                         const std::string& headers, const std::string& body) {
  return "From: Road Sender <sender@example.test>\r\nTo: Alice <alice@example.test>\r\n"
         "Subject: " +
         subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + id + "@example.test>\r\n" + headers +
         "\r\n" + body;
}

std::string html_message(uint16_t image_port) {
  return road_message(
      "=?UTF-8?B?" + base64::encode(kHtmlSubject) + "?=", "Tue, 15 Dec 2026 09:30:00 +0000",
      "road-html", "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n",
      "<html><body onload=\"document.title='loaded'\">\r\n"
      "<p id=\"probe\" onclick=\"this.textContent='clicked'\">clean road</p>\r\n"
      "<script>document.getElementById('probe').textContent = 'script ran';</script>\r\n"
      "<img id=\"pixel\" src=\"https://127.0.0.1:" +
          std::to_string(image_port) +
          "/pixel.png\" onerror=\"this.alt='error ran'\" width=\"1\" height=\"1\">\r\n"
          "<a id=\"road-link\" href=\"" +
          kRoadLink + "\">the road</a>\r\n</body></html>\r\n");
}

std::string plain_message(int n) {
  const std::string number = std::to_string(n);
  return road_message("Road plain " + number, "Mon, 14 Dec 2026 0" + number + ":00:00 +0000",
                      "road-plain-" + number, "", "Plain road message " + number + ".\r\n");
}

// The decoded content of the part named `filename` in a received message
// (base64 transfer encoding, as the program writes attachments).
std::optional<std::string> attachment_in(const std::string& message, const std::string& filename) {
  size_t name = message.find("filename=\"" + filename + "\"");
  if (name == std::string::npos) name = message.find("filename=" + filename);
  if (name == std::string::npos) return std::nullopt;
  size_t header_start = message.rfind("\r\n--", name);
  size_t body = message.find("\r\n\r\n", name);
  if (header_start == std::string::npos || body == std::string::npos) return std::nullopt;
  std::string header = message.substr(header_start, body - header_start);
  for (auto& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (header.find("content-transfer-encoding: base64") == std::string::npos) return std::nullopt;
  size_t end = message.find("\r\n--", body + 4);
  if (end == std::string::npos) return std::nullopt;
  std::string text;
  for (size_t i = body + 4; i < end; ++i) {
    if (message[i] != '\r' && message[i] != '\n') text.push_back(message[i]);
  }
  auto decoded = base64::decode(text);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// One window for the whole suite: the steps build on each other.
class MailRoadUi : public ::testing::Test, public PageSteps {
 protected:
  MailRoadUi() : PageSteps(KIV_E2E_OUT "/mail-road") {}

  static void SetUpTestSuite() {
    auto home = make_window_home("kiv-mail-road");
    if (!home) {
      setup_error_ = home.error();
      return;
    }
    root_ = std::move(home->root);
    session_ = std::move(home->session);
    auto servers = testing::start_mail_servers({kRoadUser});
    if (!servers) {
      setup_error_ = servers.error();
      return;
    }
    servers_ = std::move(*servers);
    // The window trusts the test CA the way OpenSSL programs do: a bundle
    // of the system's anchors and the test CA, named by SSL_CERT_FILE.
    bundle_ = write_ca_bundle(root_->path(), servers_->ca.ca_file);
    // Counts connections to the message's remote image.
    testing::ScriptedServerOptions counting;
    counting.max_connections = 64;
    counting.lifetime = 900s;
    auto recorder = testing::ScriptedServer::start([](testing::ScriptedConnection&) {}, counting);
    if (!recorder) {
      setup_error_ = recorder.error();
      return;
    }
    image_recorder_ = std::move(*recorder);
    opened_ = root_->path() / "opened.txt";
    session_->install_recording_opener({"x-scheme-handler/https", "x-scheme-handler/mailto"},
                                       opened_);
    auto seeded = servers_->imap.append(
        kRoadUser.name, "INBOX",
        {{.bytes = plain_message(1), .flags = {"\\Seen"}, .internal_date = {}},
         {.bytes = plain_message(2), .flags = {}, .internal_date = {}},
         {.bytes = html_message(image_recorder_->port()), .flags = {}, .internal_date = {}}});
    if (!seeded) setup_error_ = seeded.error();
  }

  static void TearDownTestSuite() {
    end_window(driver_, session_.get());
    image_recorder_.reset();
    servers_.reset();
    session_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  // Each step needs the one before it.
  static bool step_passed(int step) { return passed_ >= step; }
  void pass(int step) {
    if (!HasFailure() && passed_ == step - 1) passed_ = step;
  }

  static std::vector<std::string> window_env() {
    return session_->env(true, {"SSL_CERT_FILE=" + bundle_.string()});
  }

  static ::testing::AssertionResult start_window(const std::string& log_name) {
    driver_ = std::make_unique<Driver>();
    return open_window(*driver_, window_env(), root_->path() / log_name, mail_binary(KIV_MAIL_BIN));
  }
  static std::string window_log() { return read_file(root_->path() / "driver.log"); }

  Driver& driver() override { return *driver_; }

  void snap(const std::string& name) { EXPECT_TRUE(screenshot(name)) << name; }

  // "立即同步", then until the status bar is back to "就绪": a sync of all
  // accounts ends by showing the first inbox again.
  ::testing::AssertionResult sync_now() {
    if (auto pressed = press("立即同步"); !pressed) return pressed;
    if (!wait_page(
            "const bar = document.querySelector('[data-testid=status-bar]'); "
            "return !!bar && bar.innerText.includes('就绪') && !control('立即同步', bar).disabled;",
            90s)) {
      return ::testing::AssertionFailure() << "the sync did not end\n" << body_text();
    }
    return ::testing::AssertionSuccess();
  }
  bool reader_shows_frame() {
    return wait_page(
        "return !!document.querySelector('[data-testid=reader-pane] iframe[sandbox]');");
  }

  // The flags Dovecot holds for the message whose subject holds `subject`
  // in `mailbox`;
  // an empty optional when it is not there.
  std::optional<std::string> dovecot_flags(const std::string& mailbox, const std::string& subject) {
    auto out = servers_->imap.doveadm(
        {"fetch", "-u", kRoadUser.name, "flags", "mailbox", mailbox, "subject", subject});
    if (!out) return std::nullopt;
    if (out->find("flags:") == std::string::npos) return std::nullopt;
    return *out;
  }

  static inline std::string setup_error_;
  static inline std::unique_ptr<testing::TempDir> root_;
  static inline std::unique_ptr<WindowSession> session_;
  static inline std::unique_ptr<testing::MailServers> servers_;
  static inline std::unique_ptr<testing::ScriptedServer> image_recorder_;
  static inline std::unique_ptr<Driver> driver_;
  static inline fs::path bundle_;
  static inline fs::path opened_;
  static inline int passed_ = 0;
};

TEST_F(MailRoadUi, Step1FirstStartShowsOnboarding) {
  ASSERT_TRUE(start_window("driver.log"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=onboarding-card]');"))
      << body_text() << window_log();
  // The journey reads the window in Chinese: the language menu's item
  // reads the same in both locales, and the choice is kept for later starts.
  ASSERT_TRUE(press("More options"));
  ASSERT_TRUE(press("简体中文"));
  EXPECT_TRUE(shows("欢迎使用 KIV Mail"));
  EXPECT_TRUE(shows("添加你的第一个邮箱账户"));
  EXPECT_TRUE(page_true("return !document.querySelector('[data-testid=status-bar]');"));
  snap("01-onboarding");
  pass(1);
}

TEST_F(MailRoadUi, Step2ManualAccountAndTheInboxFillsWithNoClick) {
  ASSERT_TRUE(step_passed(1));
  const auto& imap = servers_->imap;
  const auto& smtp = servers_->smtp;
  ASSERT_TRUE(press("添加你的第一个邮箱账户"));
  ASSERT_TRUE(press("IMAP 通用 / 手动配置", "添加账户"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=account-wizard-form]');"));
  ASSERT_TRUE(fill("显示名", "Alice Road", "添加账户"));
  ASSERT_TRUE(fill("邮箱地址", kRoadUser.name, "添加账户"));
  ASSERT_TRUE(fill("密码", kRoadUser.password, "添加账户"));
  ASSERT_TRUE(fill("IMAP 主机", imap.host(), "添加账户"));
  ASSERT_TRUE(fill("IMAP 端口", std::to_string(imap.tls_port()), "添加账户"));
  ASSERT_TRUE(fill("SMTP 主机", smtp.host(), "添加账户"));
  ASSERT_TRUE(fill("SMTP 端口", std::to_string(smtp.tls_port()), "添加账户"));
  snap("02a-manual-form");
  ASSERT_TRUE(press("测试并保存", "添加账户"));
  ASSERT_TRUE(wait_page("return !dialogNamed('添加账户');", 60s)) << body_text();
  EXPECT_TRUE(shows("已添加账户 " + kRoadUser.name));
  EXPECT_TRUE(page_true("return !document.querySelector('[data-testid=onboarding-card]');"));

  const std::string inbox_full = "return !!rowWith(" + quoted(kHtmlSubject) +
                                 ") && !!rowWith('Road plain 1') && "
                                 "!!rowWith('Road plain 2');";
  // The background sync fills the inbox: no click.
  ASSERT_TRUE(wait_page(inbox_full, 90s)) << body_text() << window_log();
  snap("02b-inbox");
  pass(2);
}

TEST_F(MailRoadUi, Step3HtmlMessageOpensSanitisedImagesWaitAndLinksLeave) {
  ASSERT_TRUE(step_passed(2));
  ASSERT_TRUE(open_row(kHtmlSubject));
  ASSERT_TRUE(reader_shows_frame()) << body_text();
  ASSERT_TRUE(shows("为保护隐私，远程图片已拦截")) << body_text();
  // Inside the body frame: no script, no handler ran or is left.
  ASSERT_TRUE(driver().switch_to_frame(0));
  ASSERT_TRUE(eventually(
      [&] { return driver().execute("return !!document.getElementById('probe');") == true; }));
  Value inside = driver().execute(R"JS(
    const handlers = [...document.querySelectorAll("*")].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.toLowerCase().startsWith("on")).map((a) => e.tagName + "@" + a.name));
    const scripts = [...document.querySelectorAll("script")].filter((s) => !/link-catcher/.test(s.src));
    return {probe: document.getElementById("probe").textContent, handlers, scripts: scripts.length,
            bridge: typeof window.__KIV_BRIDGE__};)JS");
  EXPECT_EQ(inside["probe"], "clean road") << inside.dump();
  EXPECT_EQ(inside["handlers"], Value::array()) << inside.dump();
  EXPECT_EQ(inside["scripts"], 0) << inside.dump();
  EXPECT_EQ(inside["bridge"], "undefined") << inside.dump();
  ASSERT_TRUE(driver().switch_to_parent());
  EXPECT_TRUE(holds([&] { return image_recorder_->connections() == 0; }, 1500ms))
      << "the remote image was fetched before 显示";
  snap("03a-sanitised");

  ASSERT_TRUE(press("显示"));
  EXPECT_TRUE(eventually([&] { return image_recorder_->connections() > 0; }, 20s))
      << "显示 did not fetch the remote image";
  ASSERT_TRUE(reader_shows_frame());
  snap("03b-images-shown");

  // The link leaves through the system opener, as it stands in the message.
  ASSERT_TRUE(driver().switch_to_frame(0));
  ASSERT_TRUE(eventually([&] {
    return driver().execute(
               "return window.__kivMailLinkCatcher === true && "
               "!!document.getElementById('road-link');") == true;
  }));
  EXPECT_TRUE(driver().click("#road-link"));
  ASSERT_TRUE(driver().switch_to_parent());
  // The opener appends a line; the file exists before its line is written.
  EXPECT_TRUE(eventually([&] { return read_file(opened_).ends_with('\n'); })) << window_log();
  EXPECT_TRUE(holds([&] { return read_file(opened_) == kRoadLink + "\n"; }, 500ms))
      << read_file(opened_);
  pass(3);
}

TEST_F(MailRoadUi, Step4SearchMarkUnreadStarAndTrashReachDovecot) {
  ASSERT_TRUE(step_passed(3));
  ASSERT_TRUE(fill("搜索邮件…", "路测" + kEnterKey));
  ASSERT_TRUE(
      wait_page("return !!rowWith(" + quoted(kHtmlSubject) + ") && !rowWith('Road plain 1');", 30s))
      << body_text();
  snap("04a-search");
  // Leaving the results (Escape) shows the inbox again with nothing
  // selected; the row's own actions mark it unread and star it there.
  ASSERT_TRUE(page_true(
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return true;"));
  ASSERT_TRUE(wait_page("return !!rowWith('Road plain 1');")) << body_text();
  ASSERT_TRUE(press_in_row(kHtmlSubject, "标为未读"));
  ASSERT_TRUE(wait_page("return !!control('标为已读', rowWith(" + quoted(kHtmlSubject) + "));"))
      << body_text();
  ASSERT_TRUE(press_in_row(kHtmlSubject, "星标"));
  auto flags_are = [&](bool seen, bool flagged) {
    auto f = dovecot_flags("INBOX", "HTML");
    return f && (f->find("\\Seen") != std::string::npos) == seen &&
           (f->find("\\Flagged") != std::string::npos) == flagged;
  };
  EXPECT_TRUE(eventually([&] { return flags_are(false, true); }, 30s))
      << dovecot_flags("INBOX", "HTML").value_or("not in INBOX");
  snap("04b-unread-starred");

  ASSERT_TRUE(press_in_row(kHtmlSubject, "删除"));
  ASSERT_TRUE(shows("确认删除所选的 1 封邮件？")) << body_text();
  ASSERT_TRUE(press("删除", "删除邮件"));
  EXPECT_TRUE(wait_page("return !rowWith(" + quoted(kHtmlSubject) + ");")) << body_text();
  EXPECT_TRUE(eventually(
      [&] { return !dovecot_flags("INBOX", "HTML") && dovecot_flags("Trash", "HTML"); }, 30s))
      << dovecot_flags("Trash", "HTML").value_or("not in Trash");
  auto trashed = dovecot_flags("Trash", "HTML");
  ASSERT_TRUE(trashed);
  EXPECT_NE(trashed->find("\\Flagged"), std::string::npos) << *trashed;
  EXPECT_EQ(trashed->find("\\Seen"), std::string::npos) << *trashed;
  snap("04c-trashed");
  pass(4);
}

TEST_F(MailRoadUi, Step5ReplyWithA20MiBDropSentOnceAndArchived) {
  ASSERT_TRUE(step_passed(4));
  // Leave the search results; open the other unread message of the inbox.
  page_true(
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return true;");
  ASSERT_TRUE(press("收件箱"));
  ASSERT_TRUE(open_row("Road plain 2"));
  ASSERT_TRUE(reader_shows_frame());
  ASSERT_TRUE(press("回复", kReader));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=composer]');"))
      << body_text();
  // WebDriver has no file drop of its own: the page gets the drop events a
  // file dragged from the desktop produces, carrying the same bytes.
  Value dropped =
      driver().execute(R"JS(
    const n = arguments[0], name = arguments[1];
    const bytes = new Uint8Array(n);
    let x = arguments[2] >>> 0;
    for (let i = 0; i < n; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
    const data = new DataTransfer();
    data.items.add(new File([bytes], name, {type: "application/octet-stream"}));
    const target = document.querySelector("[data-testid=composer]");
    for (const type of ["dragenter", "dragover", "drop"]) {
      target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
    }
    return data.files.length;)JS",
                       Value::array({kAttachmentBytes, kAttachmentName, kAttachmentSeed}));
  ASSERT_EQ(dropped, 1) << dropped.dump();
  // 20 MiB through an ASan build beside other work: each step that moves the
  // file is bounded by its size, not by what a quiet machine needs.
  const auto file_step = 60s + 20s * (kAttachmentBytes >> 20);
  ASSERT_TRUE(wait_page("return !!control('移除 " + kAttachmentName + "');", file_step))
      << body_text();
  snap("05a-reply-with-file");
  ASSERT_TRUE(press("发送"));
  // The attachment prompt may come at any time before the send; the send
  // itself ends the wait once the composer is gone.
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=attachment-intent]') || "
                "!document.querySelector('[data-testid=composer]');",
                file_step))
      << body_text();
  if (page_true("return !!document.querySelector('[data-testid=attachment-intent]');")) {
    ASSERT_TRUE(press("仍然发送"));
  }
  auto received = servers_->smtp.wait_for_messages(1, file_step);
  ASSERT_TRUE(received) << received.error() << body_text();
  ASSERT_EQ(received->size(), 1u);
  const auto& mail = received->front();
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"sender@example.test"});
  EXPECT_NE(mail.data.find("Subject: Re: Road plain 2"), std::string::npos);
  auto file = attachment_in(mail.data, kAttachmentName);
  ASSERT_TRUE(file) << mail.data.substr(0, 4000);
  EXPECT_TRUE(*file == attachment_bytes())
      << "the attachment arrived changed (" << file->size() << " bytes)";
  EXPECT_TRUE(wait_page("return !document.querySelector('[data-testid=composer]');", 60s));

  // After a sync the Sent folder holds it, on the server and in the window.
  EXPECT_TRUE(
      eventually([&] { return dovecot_flags("Sent", "Re: Road plain 2").has_value(); }, 60s));
  ASSERT_TRUE(sync_now());
  ASSERT_TRUE(press("已发送"));
  EXPECT_TRUE(wait_page("return !!rowWith('Re: Road plain 2');", 60s)) << body_text();
  snap("05b-sent");
  auto again = servers_->smtp.received();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  pass(5);
}

TEST_F(MailRoadUi, Step6RestartWithTheServersGoneKeepsEverything) {
  ASSERT_TRUE(step_passed(5));
  ASSERT_TRUE(press("收件箱"));
  ASSERT_TRUE(wait_page("return !!rowWith('Road plain 1');"));
  session_->activate("quit");
  ASSERT_TRUE(eventually([&] { return !session_->running_on_bus(); }, 30s));
  driver_->close();
  servers_->imap.stop();
  servers_->smtp.stop();

  ASSERT_TRUE(start_window("driver-restart.log"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=status-bar]');"));
  EXPECT_TRUE(page_true("return !document.querySelector('[data-testid=onboarding-card]');"));
  // The inbox as it was: the plain messages, the first read, the second
  // opened before the reply.
  ASSERT_TRUE(wait_page("return !!rowWith('Road plain 1') && !!rowWith('Road plain 2');", 30s))
      << body_text();
  EXPECT_FALSE(page_true("return !!rowWith(" + quoted(kHtmlSubject) + ");"));
  // Flags as they were: plain 1 read, plain 2 read (opened for the reply).
  EXPECT_TRUE(
      page_true("return !!control('标为未读', rowWith('Road plain 1')) && "
                "!!control('标为未读', rowWith('Road plain 2'));"));
  snap("06a-restarted");
  ASSERT_TRUE(open_row("Road plain 2"));
  ASSERT_TRUE(reader_shows_frame());
  ASSERT_TRUE(driver().switch_to_frame(0));
  EXPECT_TRUE(eventually([&] {
    return driver().execute("return document.body.innerText.includes('Plain road message 2.');") ==
           true;
  }));
  ASSERT_TRUE(driver().switch_to_parent());
  // Trash still holds the starred, unread message; Sent the reply.
  ASSERT_TRUE(press("垃圾箱"));
  EXPECT_TRUE(wait_page("return !!rowWith(" + quoted(kHtmlSubject) + ");")) << body_text();
  EXPECT_TRUE(page_true("const r = rowWith(" + quoted(kHtmlSubject) +
                        "); return !!control('标为已读', r) && "
                        "!!r.querySelector('[class*=starMark]');"))
      << "the trashed message is no longer unread and starred";
  ASSERT_TRUE(press("已发送"));
  EXPECT_TRUE(wait_page("return !!rowWith('Re: Road plain 2');")) << body_text();
  // Search works on the local store.
  ASSERT_TRUE(fill("搜索邮件…", "Road plain" + kEnterKey));
  EXPECT_TRUE(wait_page("return !!rowWith('Road plain 1');", 30s)) << body_text();
  snap("06b-search-offline");
  page_true(
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); "
      "return true;");
  // Sync now fails with its toast, and nothing goes away.
  ASSERT_TRUE(press("收件箱"));
  ASSERT_TRUE(wait_page("return !!rowWith('Road plain 1');"));
  ASSERT_TRUE(press("立即同步"));
  EXPECT_TRUE(shows("同步失败 — ", 60s)) << body_text();
  snap("06c-sync-failed");
  EXPECT_TRUE(wait_page("return !!rowWith('Road plain 1') && !!rowWith('Road plain 2');", 30s));
  auto received = servers_->smtp.received();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->size(), 1u);
  session_->activate("quit");
  EXPECT_TRUE(eventually([&] { return !session_->running_on_bus(); }, 30s));
  pass(6);
}

}  // namespace
}  // namespace kiv::e2e::mail_road
