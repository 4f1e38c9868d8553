// The update commands through the real dispatcher in kiv-invoke, against
// the update fake over TLS: check, a download cut off and resumed with a
// range request, cancellation, the integrity faults, the package's
// signature and size bound, packages left behind, and the installer
// launch with the program's exit; and the package from nginx, a real file
// server, ended in the middle of the body and then resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/tests/updates/update_fake_support.h"
#include "base/digest.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/nginx_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
const std::string kPath = "/kiv-mail_0.4.0.deb";

class UpdatesInvokeTest : public InvokeFixture {
 protected:
  void SetUp() override {
    InvokeFixture::SetUp();
    if (HasFatalFailure()) return;
    started_ = start_update_fake();
    ASSERT_TRUE(started_.fake);
    bytes_ = package_bytes(kSize);
    sha_ = digest::sha256_hex(bytes_);
    started_.fake->set_package(kPath, bytes_);
    offer(sha_);
  }

  void offer(const std::string& sha) {
    started_.fake->set_catalogue(
        200, catalogue_json("0.4.0", "https://" + download_host() + kPath, bytes_, sha));
  }

  std::unique_ptr<InvokeSession> launch(std::vector<std::string> extra = {},
                                        std::string limits = "5000,20000,60000") {
    std::vector<std::string> args = {
        "--update-connect-to=" + started_.fake->connect_to(api_host()),
        "--update-connect-to=" + (download_connect_.empty()
                                      ? started_.fake->connect_to(download_host())
                                      : download_connect_),
        "--update-ca=" + started_.ca->ca_file.string(), "--update-limits-ms=" + limits};
    for (auto& e : extra) args.push_back(std::move(e));
    return start({"HOME=" + home().string(), "LANG=C.UTF-8"}, args);
  }

  std::filesystem::path dir() const { return home() / "com.zembrik.mail" / "updates" / sha_; }

  static json::Value data_of(InvokeSession& s, std::string_view command) {
    json::Value env = s.resolve(command, json::Value::object());
    if (!env.is_object() || !env.value("ok", false)) return env;
    return env["data"];
  }

  // Polls update_status until `pred` holds (bounded).
  template <class Pred>
  json::Value poll_status(InvokeSession& s, Pred pred, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json::Value st;
    while (std::chrono::steady_clock::now() < until) {
      st = data_of(s, "update_status");
      if (pred(st)) return st;
      std::this_thread::sleep_for(20ms);
    }
    return st;
  }

  StartedFake started_;
  // Where the download host is reached, when not the fake.
  std::string download_connect_;
  std::string bytes_;
  std::string sha_;
};

TEST_F(UpdatesInvokeTest, CheckCancelResumeVerifyInstallAndExit) {
  auto s = launch();
  ASSERT_TRUE(s->running());
  EXPECT_EQ(s->resolve("update_status", json::Value::object()).dump(),
            R"({"ok":true,"data":{"stage":"idle","currentVersion":"0.3.0","latestVersion":"",)"
            R"("releaseNotes":[],"downloadUrl":"","receivedBytes":0,"totalBytes":0,"errorCode":"",)"
            R"("channel":"stable","installMode":"installer"}})");
  // Nothing to download or install yet.
  EXPECT_EQ(data_of(*s, "update_download")["stage"], "idle");
  EXPECT_EQ(data_of(*s, "update_install")["stage"], "idle");

  json::Value checked = data_of(*s, "update_check");
  EXPECT_EQ(checked["stage"], "available");
  EXPECT_EQ(checked["latestVersion"], "0.4.0");
  EXPECT_EQ(checked["totalBytes"], kSize);
  EXPECT_EQ(checked["downloadUrl"], "https://" + download_host() + kPath);
  EXPECT_EQ(checked["releaseNotes"][1], "<b>not markup</b>");
  EXPECT_FALSE(checked.contains("packageSha256"));

  // The transfer stalls after 1 MiB; the user cancels it.
  started_.fake->set_fault(PackageFault::StallAfter, 1024 * 1024);
  const int download = s->send("update_download", json::Value::object());
  ASSERT_TRUE(started_.fake->wait_for_stall(60'000));
  json::Value mid = poll_status(*s, [](const json::Value& st) {
    return st["stage"] == "downloading" && st["receivedBytes"] == 1024 * 1024;
  });
  EXPECT_EQ(mid["receivedBytes"], 1024 * 1024) << mid.dump();
  EXPECT_EQ(mid["totalBytes"], kSize);
  // Another check or install during the transfer changes nothing.
  EXPECT_EQ(data_of(*s, "update_check")["stage"], "downloading");
  EXPECT_EQ(data_of(*s, "update_install")["stage"], "downloading");
  EXPECT_EQ(s->resolve("update_cancel", json::Value::object()).dump(),
            R"({"ok":true,"data":null})");
  json::Value cancelled = s->answer_of(download);
  ASSERT_TRUE(cancelled.contains("resolve")) << cancelled.dump();
  EXPECT_EQ(cancelled["resolve"]["data"]["stage"], "cancelled");
  EXPECT_EQ(cancelled["resolve"]["data"]["errorCode"], "cancelled");
  started_.fake->release();
  EXPECT_EQ(std::filesystem::file_size(dir() / "package.part"), 1024u * 1024u);

  // Resumed: only the tail is asked for, then verified and put in place.
  started_.fake->set_fault(PackageFault::None);
  json::Value ready = data_of(*s, "update_download");
  EXPECT_EQ(ready["stage"], "ready") << ready.dump();
  EXPECT_EQ(ready["receivedBytes"], kSize);
  const auto requests = started_.fake->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().range, "bytes=1048576-");
  EXPECT_EQ(requests.back().host, download_host());
  EXPECT_EQ(requests.back().user_agent, "KIV-Mail-Update/0.3.0");
  EXPECT_FALSE(std::filesystem::exists(dir() / "package.part"));
  struct stat dir_facts {
  }, file_facts{};
  ASSERT_EQ(::stat(dir().c_str(), &dir_facts), 0);
  ASSERT_EQ(::stat((dir() / "package.deb").c_str(), &file_facts), 0);
  EXPECT_EQ(dir_facts.st_mode & 0777, 0700u);
  EXPECT_EQ(file_facts.st_mode & 0777, 0600u);
  // "ready" is kept: a check runs nothing.
  const int catalogue_before = started_.fake->catalogue_requests();
  EXPECT_EQ(data_of(*s, "update_check")["stage"], "ready");
  EXPECT_EQ(started_.fake->catalogue_requests(), catalogue_before);

  // Installed: the opener gets the exact path, then the program exits with 0.
  json::Value installed = data_of(*s, "update_install");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(installed["stage"], "installed") << installed.dump();
  EXPECT_EQ(installed["receivedBytes"], kSize);
  json::Value opened = s->shell_line("openPath", 10'000ms);
  ASSERT_TRUE(opened.is_object()) << "no opener call";
  EXPECT_EQ(opened["openPath"]["path"], (dir() / "package.deb").string());
  EXPECT_EQ(opened["openPath"]["sha256"], sha_);
  EXPECT_TRUE(s->shell_line("exit", 30'000ms).is_object());
  EXPECT_EQ(s->wait_for_exit(30'000ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 700ms);
}

TEST_F(UpdatesInvokeTest, ConcurrentChecksSendOneRequest) {
  started_.fake->set_catalogue(
      0, catalogue_json("0.4.0", "https://" + download_host() + kPath, bytes_));
  auto s = launch();
  const int first = s->send("update_check", json::Value::object());
  // The second answers at once with the running check's status.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (started_.fake->catalogue_requests() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  json::Value second = data_of(*s, "update_check");
  EXPECT_EQ(second["stage"], "checking");
  started_.fake->release();
  json::Value answer = s->answer_of(first);
  EXPECT_EQ(answer["resolve"]["data"]["stage"], "available");
  EXPECT_EQ(started_.fake->catalogue_requests(), 1);
}

// Each fault of the package answer, from a fresh start or from a partial
// file of half the package.
TEST_F(UpdatesInvokeTest, PackageFaults) {
  struct Case {
    const char* name;
    PackageFault fault;
    int status;
    std::size_t partial;  // bytes of a partial file laid down first
    const char* code;
    bool part_kept;
  };
  const Case cases[] = {
      {"200 ignoring the range restarts", PackageFault::IgnoreRange, 0, kSize / 2, "", false},
      {"wrong content-range", PackageFault::WrongRange, 0, kSize / 2, "invalid_metadata", true},
      {"206 unasked", PackageFault::UnaskedPartial, 0, 0, "download_failed", false},
      {"416", PackageFault::Status, 416, kSize / 2, "download_failed", true},
      {"302", PackageFault::Status, 302, kSize / 2, "download_failed", true},
      {"one byte extra", PackageFault::ExtraByte, 0, 0, "integrity_failed", false},
      {"short body", PackageFault::ShortBody, 0, 0, "integrity_failed", false},
      {"cut mid-body keeps the part", PackageFault::CutAfter, 200'000, 0, "download_failed", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home() / "com.zembrik.mail");
    if (c.partial) {
      std::filesystem::create_directories(dir());
      std::filesystem::permissions(home() / "com.zembrik.mail", std::filesystem::perms::owner_all);
      std::ofstream(dir() / "package.part", std::ios::binary) << bytes_.substr(0, c.partial);
    }
    started_.fake->set_fault(c.fault, c.fault == PackageFault::CutAfter ? c.status : 0,
                             c.fault == PackageFault::Status ? c.status : 0);
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available") << c.name;
    json::Value got = data_of(*s, "update_download");
    if (*c.code) {
      EXPECT_EQ(got["stage"], "failed") << c.name << " " << got.dump();
      EXPECT_EQ(got["errorCode"], c.code) << c.name;
    } else {
      EXPECT_EQ(got["stage"], "ready") << c.name << " " << got.dump();
    }
    EXPECT_EQ(std::filesystem::exists(dir() / "package.part"), c.part_kept) << c.name;
    s->finish();
  }
}

TEST_F(UpdatesInvokeTest, ReuseAndTamperingAndDigestCase) {
  // An upper-case digest in the catalogue matches.
  std::string upper = sha_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  offer(upper);
  sha_ = upper;  // the directory is named as the catalogue writes it
  {
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
    ASSERT_EQ(data_of(*s, "update_download")["stage"], "ready");
  }
  // A valid package already there is reused without a package request.
  {
    const int before = started_.fake->package_requests();
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
    EXPECT_EQ(data_of(*s, "update_download")["stage"], "ready");
    EXPECT_EQ(started_.fake->package_requests(), before);
    // Altered after "ready": integrity_failed, nothing opened, still running.
    {
      std::fstream f(dir() / "package.deb", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put('!');
    }
    json::Value got = data_of(*s, "update_install");
    EXPECT_EQ(got["stage"], "failed");
    EXPECT_EQ(got["errorCode"], "integrity_failed");
    EXPECT_TRUE(s->shell_line("openPath", 500ms).is_null());
    EXPECT_TRUE(s->running());
  }
  // The package as a link to a valid copy counts as missing and is replaced.
  {
    std::filesystem::remove(dir() / "package.deb");
    std::ofstream(home() / "copy.deb", std::ios::binary) << bytes_;
    std::filesystem::create_symlink(home() / "copy.deb", dir() / "package.deb");
    std::filesystem::create_directory(dir() / "package.part");  // a directory as the part
    const int before = started_.fake->package_requests();
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
    EXPECT_EQ(data_of(*s, "update_download")["stage"], "ready");
    EXPECT_EQ(started_.fake->package_requests(), before + 1);
    EXPECT_FALSE(std::filesystem::is_symlink(dir() / "package.deb"));
  }
}

TEST_F(UpdatesInvokeTest, WrongDigestAndRefusedExtensionsAndARefusingOpener) {
  offer(std::string(64, 'b'));
  {
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
    json::Value got = data_of(*s, "update_download");
    EXPECT_EQ(got["errorCode"], "integrity_failed");
  }
  offer(sha_);
  for (const char* path :
       {"/kiv-mail_0.4.0.AppImage", "/kiv-mail_0.4.0.exe", "/kiv-mail_0.4.0.DEB", "/kiv-mail"}) {
    started_.fake->set_catalogue(
        200, catalogue_json("0.4.0", "https://" + download_host() + path, bytes_));
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available") << path;
    json::Value got = data_of(*s, "update_download");
    EXPECT_EQ(got["errorCode"], "invalid_metadata") << path;
  }
  offer(sha_);
  auto s = launch({"--package-opener-refuses"});
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  ASSERT_EQ(data_of(*s, "update_download")["stage"], "ready");
  json::Value got = data_of(*s, "update_install");
  EXPECT_EQ(got["stage"], "failed");
  EXPECT_EQ(got["errorCode"], "install_failed");
  EXPECT_TRUE(s->running());
  // A failed install may download again: the valid package is reused.
  EXPECT_EQ(data_of(*s, "update_download")["stage"], "ready");
}

TEST_F(UpdatesInvokeTest, WithoutAnInstallerNothingIsDownloaded) {
  auto s = launch({"--no-package-opener"});
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  json::Value got = data_of(*s, "update_download");
  EXPECT_EQ(got["stage"], "failed") << got.dump();
  EXPECT_EQ(got["errorCode"], "installer_unavailable");
  EXPECT_EQ(got["latestVersion"], "0.4.0");
  EXPECT_EQ(started_.fake->package_requests(), 0);
  EXPECT_EQ(started_.fake->signature_requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // Asking again asks the system again (an installer may have been set up).
  EXPECT_EQ(data_of(*s, "update_download")["errorCode"], "installer_unavailable");
  EXPECT_EQ(started_.fake->package_requests(), 0);
}

// A package whose signature is missing, malformed, over other bytes or by a
// key the program does not hold never becomes "ready", over a certificate
// the program trusts; nothing of it stays on disk. A partial file of half
// the package is laid down first, and in the last case a complete package
// file that the catalogue's digest matches.
TEST_F(UpdatesInvokeTest, APackageWithoutItsSignatureNeverBecomesReady) {
  struct Case {
    const char* name;
    SignatureFault fault;
    bool package_file_first;
    int package_requests;  // a package is fetched only when a signature came
  };
  const Case cases[] = {
      {"no signature", SignatureFault::Missing, false, 0},
      {"63 bytes", SignatureFault::Short, false, 0},
      {"a signature of other bytes", SignatureFault::OtherBytes, false, 1},
      {"an unknown key", SignatureFault::UnknownKey, false, 1},
      {"an unknown key, the package file there", SignatureFault::UnknownKey, true, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home() / "com.zembrik.mail");
    std::filesystem::create_directories(dir());
    std::filesystem::permissions(home() / "com.zembrik.mail", std::filesystem::perms::owner_all);
    std::ofstream(dir() / "package.part", std::ios::binary) << bytes_.substr(0, kSize / 2);
    if (c.package_file_first) std::ofstream(dir() / "package.deb", std::ios::binary) << bytes_;
    started_.fake->set_signature_fault(c.fault);
    const int packages_before = started_.fake->package_requests();
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available") << c.name;
    const int download = s->send("update_download", json::Value::object());
    // Every status on the way, until the download has answered.
    json::Value answer;
    std::vector<std::string> stages;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const json::Value st = data_of(*s, "update_status");
      stages.push_back(st.is_object() ? st.value("stage", std::string()) : std::string());
      answer = s->answer_of(download, 0s);
      if (answer.contains("resolve")) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answer.contains("resolve")) << c.name << " " << answer.dump();
    const json::Value got = answer["resolve"]["data"];
    EXPECT_EQ(got["stage"], "failed") << c.name << " " << got.dump();
    EXPECT_EQ(got["errorCode"], "integrity_failed") << c.name;
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ready"), 0) << c.name;
    EXPECT_EQ(started_.fake->package_requests() - packages_before, c.package_requests) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() / "package.part")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() / "package.deb")) << c.name;
    // Nothing is prepared: an install answers the failure and opens nothing.
    EXPECT_EQ(data_of(*s, "update_install")["errorCode"], "integrity_failed") << c.name;
    EXPECT_TRUE(s->shell_line("openPath", 200ms).is_null()) << c.name;
    s->finish();
  }
  // Signed again: the same package becomes ready.
  started_.fake->set_signature_fault(SignatureFault::None);
  auto s = launch();
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  EXPECT_EQ(data_of(*s, "update_download")["stage"], "ready");
  EXPECT_EQ(started_.fake->requests().back().path, kPath);
}

TEST_F(UpdatesInvokeTest, APackageLargerThanTheBoundIsRefusedAtTheCheck) {
  for (const auto& [bound, stage, code] :
       std::vector<std::tuple<std::size_t, const char*, const char*>>{
           {kSize - 1, "failed", "invalid_metadata"}, {kSize, "available", ""}}) {
    auto s = launch({"--update-max-package-bytes=" + std::to_string(bound)});
    json::Value got = data_of(*s, "update_check");
    EXPECT_EQ(got["stage"], stage) << bound;
    EXPECT_EQ(got["errorCode"], code) << bound;
    s->finish();
  }
  EXPECT_EQ(started_.fake->package_requests(), 0);
}

// The directories of packages the service no longer offers go: at a check
// that offers another package or none newer, and when a download starts.
// The offered package's own partial file stays and is continued.
TEST_F(UpdatesInvokeTest, PackagesNoLongerOfferedAreRemoved) {
  const auto updates = home() / "com.zembrik.mail" / "updates";
  auto lay_down = [&](const std::string& sha, const std::string& name, std::size_t n) {
    std::filesystem::create_directories(updates / sha);
    std::ofstream(updates / sha / name, std::ios::binary) << bytes_.substr(0, n);
  };
  const std::string old_sha(64, 'c');
  lay_down(old_sha, "package.part", 1024 * 1024);
  lay_down(std::string(64, 'd'), "package.deb", 1000);
  lay_down(sha_, "package.part", 100'000);
  auto s = launch();
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  EXPECT_FALSE(std::filesystem::exists(updates / old_sha));
  EXPECT_FALSE(std::filesystem::exists(updates / std::string(64, 'd')));
  EXPECT_EQ(std::filesystem::file_size(dir() / "package.part"), 100'000u);

  // One left behind after the check goes when the download starts.
  lay_down(old_sha, "package.part", 1000);
  ASSERT_EQ(data_of(*s, "update_download")["stage"], "ready");
  EXPECT_EQ(started_.fake->requests().back().range, "bytes=100000-");
  EXPECT_FALSE(std::filesystem::exists(updates / old_sha));
  s->finish();

  // Nothing newer offered: the ready package of an earlier run goes too.
  started_.fake->set_catalogue(
      200, catalogue_json("0.3.0", "https://" + download_host() + kPath, bytes_, sha_));
  s = launch();
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "current");
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(UpdatesInvokeTest, TheGuardLimitEndsAStalledTransfer) {
  started_.fake->set_fault(PackageFault::StallAfter, 100'000);
  auto s = launch({}, "5000,20000,15000");
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  json::Value got = data_of(*s, "update_download");
  EXPECT_EQ(got["stage"], "failed");
  EXPECT_EQ(got["errorCode"], "download_failed");
  EXPECT_TRUE(started_.fake->wait_for_stall(0)) << "the limit struck before the body began";
  started_.fake->release();
  EXPECT_EQ(std::filesystem::file_size(dir() / "package.part"), 100'000u);
}

TEST_F(UpdatesInvokeTest, AKilledProgramResumesFromThePartialFile) {
  started_.fake->set_fault(PackageFault::StallAfter, 600'000);
  {
    auto s = launch();
    ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
    s->send("update_download", json::Value::object());
    ASSERT_TRUE(started_.fake->wait_for_stall(60'000));
    poll_status(*s, [](const json::Value& st) { return st["receivedBytes"] == 600'000; });
    s->kill_hard();
  }
  started_.fake->release();
  started_.fake->set_fault(PackageFault::None);
  auto s = launch();
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  EXPECT_EQ(data_of(*s, "update_download")["stage"], "ready");
  EXPECT_EQ(started_.fake->requests().back().range, "bytes=600000-");
}

TEST_F(UpdatesInvokeTest, NginxEndedMidBodyThenTheRestWithARange) {
  // The catalogue from the fake, the package from nginx (same certificate).
  auto www = TempDir::create("kiv-upd-www");
  ASSERT_TRUE(www) << www.error();
  ASSERT_TRUE(write_file(www->path() / kPath.substr(1), bytes_));
  ASSERT_TRUE(write_file(www->path() / (kPath.substr(1) + ".sig"), test_package_signature(bytes_)));
  // Slowed, so that the end comes while the body is on its way.
  auto nginx = NginxServer::start(
      {.root = www->path(), .tls = *started_.ca, .rate = 128 * 1024, .port = {}});
  ASSERT_TRUE(nginx) << nginx.error();
  const uint16_t port = (*nginx)->port();
  download_connect_ = (*nginx)->connect_to(download_host());
  auto s = launch();
  ASSERT_EQ(data_of(*s, "update_check")["stage"], "available");
  const int download = s->send("update_download", json::Value::object());
  json::Value mid = poll_status(*s, [](const json::Value& st) {
    return st["stage"] == "downloading" && st["receivedBytes"].get<std::uint64_t>() >= 300'000;
  });
  ASSERT_EQ(mid["stage"], "downloading") << mid.dump();
  (*nginx)->kill();
  json::Value failed = s->answer_of(download);
  ASSERT_TRUE(failed.contains("resolve")) << failed.dump();
  EXPECT_EQ(failed["resolve"]["data"]["stage"], "failed") << failed.dump();
  EXPECT_EQ(failed["resolve"]["data"]["errorCode"], "download_failed");
  const auto kept = std::filesystem::file_size(dir() / "package.part");
  EXPECT_GE(kept, 300'000u);
  EXPECT_LT(kept, kSize);

  // nginx again on the same port, unslowed: only the rest is asked for and
  // answered 206; the joined file has the catalogue's digest.
  nginx = NginxServer::start({.root = www->path(), .tls = *started_.ca, .rate = 0, .port = port});
  ASSERT_TRUE(nginx) << nginx.error();
  json::Value ready = data_of(*s, "update_download");
  EXPECT_EQ(ready["stage"], "ready") << ready.dump();
  const auto lines = (*nginx)->log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET " + kPath + ".sig - 200 64");
  EXPECT_EQ(lines[1], "GET " + kPath + " bytes=" + std::to_string(kept) + "- 206 " +
                          std::to_string(kSize - kept));
  auto joined = read_file(dir() / "package.deb");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(digest::sha256_hex(*joined), sha_);
}

}  // namespace
}  // namespace kiv::testing
