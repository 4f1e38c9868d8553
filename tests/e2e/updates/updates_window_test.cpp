// Application updates in the real window: "More" → "Check for updates"
// opens About with the offer, the download shows its progress, is cancelled
// (its part kept) and resumed from the floating notice with a range
// request, and "Start installer" hands the verified package to the system's
// installer for Debian packages (a recorder here), after which the program
// exits with 0. A package whose signature does not verify never gets that
// far. Without such an installer the program says so before downloading,
// and stays. In the smallest window the floating notice stays under the
// dialogs, menus and toasts it meets.
// kiv-mail runs under WebDriver on a virtual display, started through a
// wrapper that keeps its exit status; run by CTest under xvfb-run and
// dbus-run-session (see CMakeLists.txt). Each state is kept as a screenshot
// beside the test binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/json_value.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/update_fake.h"

namespace kiv::e2e::updates {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 6'000'000;
constexpr std::uint64_t kStallAt = 2'000'000;
constexpr const char* kPath = "/kiv-mail_0.4.0.deb";
constexpr const char* kDebianPackage = "application/vnd.debian.binary-package";
// The floating notice (the only update panel while About is closed).
constexpr const char* kNotice = "[aria-label='Software updates']";

std::string api_host() {
  std::string origin = KIV_API_ORIGIN;
  origin.erase(0, origin.find("://") + 3);
  return origin.substr(0, origin.find_first_of("/:"));
}

std::string package_bytes() {
  std::string out(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) out[i] = static_cast<char>((i * 11 + i / 509) & 0xFF);
  return out;
}

std::chrono::system_clock::time_point modified(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class UpdatesUi : public WindowSuite {
 protected:
  UpdatesUi() : WindowSuite("kiv-updates-window", KIV_E2E_OUT "/updates") {}

  void start_peers() override {
    auto ca = testing::OwnedTestCa::create(
        "kiv-upd-ca",
        testing::UpdateFake::subject_alt_names({api_host(), KIV_PACKAGE_DOWNLOAD_HOST}));
    ASSERT_TRUE(ca) << ca.error();
    ca_ = std::make_unique<testing::OwnedTestCa>(std::move(*ca));
    auto fake = testing::UpdateFake::start(*ca_);
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    bytes_ = package_bytes();
    sha_ = digest::sha256_hex(bytes_);
    fake_->set_catalogue(
        200,
        testing::one_package_catalogue(
            "0.4.0", std::string("https://") + KIV_PACKAGE_DOWNLOAD_HOST + kPath, kSize, sha_));
    fake_->set_package(kPath, bytes_);
    // The program trusts the system's anchors and the fake's CA.
    bundle_ = write_ca_bundle(ca_->ca_file);
    // WebKitWebDriver starts this wrapper as the browser; it keeps the
    // program's exit status and when it came, and passes a stop on.
    wrapper_ = root() / "kiv-mail-wrapper.sh";
    std::ofstream(wrapper_) << "#!/bin/sh\ntrap 'kill \"$child\" 2>/dev/null' TERM INT HUP\n'"
                            << mail_binary(KIV_MAIL_BIN) << "' \"$@\" &\nchild=$!\n"
                            << "while :; do wait \"$child\"; code=$?; "
                               "kill -0 \"$child\" 2>/dev/null || break; done\n"
                            << "echo \"$code\" > '" << exit_file().string() << "'\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
  }

  void stop_peers() override {
    if (fake_) fake_->release();
    fake_.reset();
    ca_.reset();
  }

  fs::path exit_file() const { return root() / "exit-status"; }
  fs::path package_file() const {
    return session_->data_dir() / "com.zembrik.mail" / "updates" / sha_ / "package.deb";
  }

  ::testing::AssertionResult open_with_fake() {
    return open(session_->env(true, {"KIV_TEST_UPDATE_CONNECT_TO=" + fake_->connect_to(api_host()) +
                                         "," + fake_->connect_to(KIV_PACKAGE_DOWNLOAD_HOST),
                                     "SSL_CERT_FILE=" + bundle_.string()}),
                wrapper_.string());
  }

  // "More" → "Check for updates": About opens and shows the offer; its
  // notes open under "What’s new", as plain text.
  ::testing::AssertionResult check_from_more() {
    // The window checks once on its own a few seconds after it opens; that
    // check is waited for, so that it cannot land between the steps below
    // (after a cancel it would show a fresh offer instead of the resume).
    if (!eventually([&] { return fake_->catalogue_requests() >= 1; }) ||
        !wait_page("const r = inScope(" + quoted(kNotice) +
                   "); return !!r && r.innerText.includes('Version 0.4.0 is available');"))
      return ::testing::AssertionFailure() << "no check of its own\n" << body_text();
    // About first shows the offer already known, download button and all,
    // until the check's own state is drawn, and a click then is ignored
    // while the check runs; so the offer counts only once the check has
    // reached the service (it clears the offer while it runs).
    const int checks_before = fake_->catalogue_requests();
    if (auto r = press("More options"); !r) return r;
    if (auto r = press("Check for updates"); !r) return r;
    if (!eventually([&] { return fake_->catalogue_requests() > checks_before; }))
      return ::testing::AssertionFailure() << "no check from the menu\n"
                                           << body_text() << "\n"
                                           << read_file(root() / "driver.log");
    if (!wait_page(
            "const d = dialogNamed('About'); return !!d && d.innerText.includes('New version')"
            " && d.innerText.includes('0.4.0');"))
      return ::testing::AssertionFailure() << "no offer in About\n" << body_text();
    auto notes = driver().element_from(kPageHelpers +
                                       "return dialogNamed('About')?.querySelector('summary');");
    if (!notes || !driver().click_element(*notes))
      return ::testing::AssertionFailure() << "no notes to open\n" << body_text();
    if (!wait_page("const d = dialogNamed('About'); return d.innerText.includes('Faster search') &&"
                   " d.innerText.includes('<b>plain text</b>') && !d.querySelector('ul b');"))
      return ::testing::AssertionFailure() << "the notes are not shown as text\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  // The download bar in About: [now, text] of its value.
  std::pair<std::string, std::string> bar() {
    Value v = page(
        "const d = dialogNamed('About'); const b = d && d.querySelector("
        "'[role=progressbar][aria-label=\"Update download progress\"]');"
        "return b ? [b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuetext')] : null;");
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return {};
    return {v[0].get<std::string>(), v[1].get<std::string>()};
  }

  bool shows(const std::string& scope, const std::string& text) {
    return wait_page("const r = inScope(" + quoted(scope) +
                     "); return !!r && r.innerText.includes(" + quoted(text) + ");");
  }

  std::unique_ptr<testing::OwnedTestCa> ca_;
  std::unique_ptr<testing::UpdateFake> fake_;
  std::string bytes_;
  std::string sha_;
  fs::path bundle_;
  fs::path wrapper_;
};

TEST_F(UpdatesUi, CheckDownloadCancelResumeAndStartTheInstaller) {
  const fs::path opened = root() / "installer.txt";
  session_->install_recording_opener({kDebianPackage}, opened, true);
  fake_->set_fault(testing::PackageFault::StallAfter, kStallAt);
  ASSERT_TRUE(open_with_fake());

  ASSERT_TRUE(check_from_more());
  screenshot("updates-offer");

  // The first transfer stops after a third of the file: the bar shows it.
  ASSERT_TRUE(press("Download update", "About"));
  ASSERT_TRUE(fake_->wait_for_stall(60'000));
  ASSERT_TRUE(eventually([&] { return bar().first == "33"; })) << bar().first << "\n"
                                                               << body_text();
  EXPECT_EQ(bar().second, "33%, 2 MB / 6 MB");
  screenshot("updates-progress");

  ASSERT_TRUE(press("Cancel download", "About"));
  ASSERT_TRUE(shows("About", "Download cancelled")) << body_text();
  ASSERT_TRUE(shows("About", "Download progress has been saved.")) << body_text();
  screenshot("updates-cancelled");
  fake_->release();
  fake_->set_fault(testing::PackageFault::None);

  // Closed About: the floating notice offers the resume, which asks for the rest only.
  ASSERT_TRUE(press("Close", "About"));
  ASSERT_TRUE(wait_page("return !dialogNamed('About');"));
  ASSERT_TRUE(press("Resume download", kNotice));
  ASSERT_TRUE(eventually([&] {
    return page("return !!control('Start installer', " + quoted(kNotice) + ");") == true;
  })) << body_text();
  screenshot("updates-ready");
  const auto requests = fake_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, kPath);
  EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kStallAt) + "-");
  EXPECT_EQ(fake_->package_requests(), 2);

  const auto pressed = std::chrono::system_clock::now();
  ASSERT_TRUE(press("Start installer", kNotice));
  // The page says so in the moment before the program goes; a look only,
  // as a slow machine may not draw it before the exit.
  if (eventually(
          [&] {
            return page("const r = inScope(" + quoted(kNotice) +
                        "); return !!r && r.innerText.includes('Restarting');") == true;
          },
          5s))
    screenshot("updates-installing");
  // The installer got the package's own path, the verified bytes in it.
  ASSERT_TRUE(eventually([&] { return read_file(opened).ends_with('\n'); }))
      << read_file(root() / "driver.log");
  EXPECT_EQ(read_file(opened), package_file().string() + "\n" + sha_ + "\n");
  // Then the program exits with 0, not sooner than 800 ms after the press.
  ASSERT_TRUE(eventually([&] { return read_file(exit_file()).ends_with('\n'); }))
      << read_file(root() / "driver.log");
  EXPECT_EQ(read_file(exit_file()), "0\n");
  EXPECT_GE(modified(exit_file()) - pressed, 800ms);
  EXPECT_TRUE(eventually([&] { return !session_->running_on_bus(); }));
}

// What the window draws at the spots where `element` (a script's value)
// and the floating notice overlap: {overlap: area in px², points, own: how
// many of the sample points hit `element` itself rather than the notice}.
std::string coverage_of(const std::string& element) {
  return "const el = " + element + "; const notice = document.querySelector(" + quoted(kNotice) +
         ");"
         "if (!el || !notice) return {missing: true};"
         "const n = notice.getBoundingClientRect(), r = el.getBoundingClientRect();"
         "const x0 = Math.max(n.left, r.left), x1 = Math.min(n.right, r.right);"
         "const y0 = Math.max(n.top, r.top), y1 = Math.min(n.bottom, r.bottom);"
         "if (x1 - x0 < 4 || y1 - y0 < 4) return {overlap: 0, points: 0, own: 0};"
         "let points = 0, own = 0;"
         "for (let i = 1; i <= 3; i++) for (let j = 1; j <= 3; j++) {"
         "  const hit = document.elementFromPoint(x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * j / 4);"
         "  points++; if (hit && el.contains(hit)) own++; }"
         "return {overlap: Math.round((x1 - x0) * (y1 - y0)), points, own};";
}

// In the smallest window the notice, in its corner, sits beside dialogs,
// the "more" menu and the toasts; each of them stays above it where they
// meet, so that none of their buttons lies under the notice.
TEST_F(UpdatesUi, InASmallWindowTheNoticeStaysUnderDialogsMenusAndToasts) {
  ASSERT_TRUE(open_with_fake());
  ASSERT_TRUE(driver().set_window_size(960, 640)) << driver().error();
  ASSERT_TRUE(wait_page("return window.innerWidth <= 960 && window.innerHeight <= 640;"))
      << page("return [window.innerWidth, window.innerHeight];").dump();
  // The window's own first check announces the offer in the notice.
  ASSERT_TRUE(shows(kNotice, "Version 0.4.0 is available")) << body_text();

  auto expect_above = [&](const std::string& what, const std::string& element) {
    Value got = page(coverage_of(element));
    ASSERT_TRUE(got.is_object() && !got.contains("missing")) << what << ": " << got.dump();
    EXPECT_GT(got["overlap"].get<int>(), 0) << what << " does not meet the notice";
    EXPECT_EQ(got["own"], got["points"]) << what << " lies under the notice: " << got.dump();
  };

  ASSERT_TRUE(press("Keyboard Shortcuts"));
  ASSERT_TRUE(wait_page("return !!dialogNamed('Shortcuts');")) << body_text();
  expect_above("the shortcut help", "dialogNamed('Shortcuts')");
  screenshot("updates-small-dialog");
  ASSERT_TRUE(press("Close", "Shortcuts"));
  ASSERT_TRUE(wait_page("return !dialogNamed('Shortcuts');"));

  ASSERT_TRUE(press("More options"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[role=menu]');")) << body_text();
  expect_above("the more menu", "document.querySelector('[role=menu]')");
  screenshot("updates-small-menu");
  ASSERT_TRUE(press("More options"));
  ASSERT_TRUE(wait_page("return !document.querySelector('[role=menu]');"));

  // Without an account the assistant says so in a toast.
  const std::string toast =
      "[...document.querySelectorAll('[role=status][aria-live=polite]')].find((t) => "
      "t.textContent.includes('Add a sending account first'))";
  ASSERT_TRUE(press("AI Assistant"));
  ASSERT_TRUE(wait_page("return !!(" + toast + ");")) << body_text();
  expect_above("the toast", toast);
  screenshot("updates-small-toast");
}

// Over a certificate the program trusts, a package whose signature is
// over other bytes, and then one with no signature at all, never becomes
// ready: the panel says the verification failed and offers the download
// again, no installer is offered and nothing of the package stays.
TEST_F(UpdatesUi, APackageWithoutItsSignatureNeverBecomesReady) {
  session_->install_recording_opener({kDebianPackage}, root() / "installer.txt", true);
  fake_->set_signature_fault(testing::SignatureFault::OtherBytes);
  ASSERT_TRUE(open_with_fake());
  ASSERT_TRUE(check_from_more());
  const std::string never_ready =
      "const d = dialogNamed('About'); return !!d && !control('Start installer', 'About') &&"
      " !d.innerText.includes('The update is ready to install.');";

  ASSERT_TRUE(press("Download update", "About"));
  ASSERT_TRUE(shows("About", "Installer verification failed. Download it again.")) << body_text();
  EXPECT_TRUE(page(never_ready) == true) << body_text();
  EXPECT_EQ(fake_->package_requests(), 1);
  screenshot("updates-signature-refused");

  // No signature published: refused before any package byte is fetched.
  fake_->set_signature_fault(testing::SignatureFault::Missing);
  const int signatures = fake_->signature_requests();
  ASSERT_TRUE(press("Download update", "About"));
  ASSERT_TRUE(eventually([&] { return fake_->signature_requests() > signatures; }));
  ASSERT_TRUE(shows("About", "Installer verification failed. Download it again.")) << body_text();
  EXPECT_TRUE(holds([&] { return page(never_ready) == true; }, 2s)) << body_text();
  EXPECT_EQ(fake_->package_requests(), 1);
  EXPECT_FALSE(fs::exists(package_file().parent_path() / "package.part"));
  EXPECT_FALSE(fs::exists(package_file()));
  EXPECT_EQ(read_file(root() / "installer.txt"), "");
}

TEST_F(UpdatesUi, WithoutAnInstallerTheProgramSaysSoAndStays) {
  // This session has no handler of its own; one of the system's would be launched.
  auto handlers =
      testing::run_command({"/usr/bin/gio", "mime", kDebianPackage}, session_->env(false), 20s);
  ASSERT_TRUE(handlers) << handlers.error();
  if (handlers->output.find("No default applications") == std::string::npos ||
      handlers->output.find("Registered applications") != std::string::npos)
    GTEST_SKIP() << "this system has a handler for Debian packages:\n" << handlers->output;
  ASSERT_TRUE(open_with_fake());

  // Said at once, before a byte of the package is downloaded.
  ASSERT_TRUE(check_from_more());
  ASSERT_TRUE(press("Download update", "About"));
  ASSERT_TRUE(shows("About", "No application on this system installs Debian packages"))
      << body_text();
  screenshot("updates-no-installer");
  EXPECT_EQ(fake_->package_requests(), 0);
  EXPECT_EQ(fake_->signature_requests(), 0);
  EXPECT_TRUE(page("return !control('Start installer', 'About') &&"
                   " !!control('Download update', 'About');") == true)
      << body_text();
  EXPECT_TRUE(holds([&] { return session_->running_on_bus() && !fs::exists(exit_file()); }, 3s));
  EXPECT_TRUE(page("return !!dialogNamed('About');") == true);
}

}  // namespace
}  // namespace kiv::e2e::updates
