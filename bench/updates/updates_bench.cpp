// The update download at size, against the tools a user would reach for:
//   - a package of MiB (default 200) through download_update_package (the
//     catalogue check, the signature's fetch, the TLS transfer into the part
//     file, the SHA-256 and signature verification, the rename), against
//     `curl` fetching the same file from
//     the same server, and against `curl` followed by `sync -d` (the file to
//     disk, as the update path does before verifying) and `sha256sum`; once
//     with the package from the update fake, once from nginx (a real file
//     server; the catalogue still comes from the fake);
//   - the peak RSS of the process during that download (VmHWM, reset before
//     each round), against its RSS before, and curl's own peak;
//   - verify_update_package on the finished file (SHA-256 and the Ed25519
//     signature), against `sha256sum` and `openssl dgst -sha256` (the
//     library the update path hashes with).
//   updates-bench [MiB=200] [rounds=3]
// The fake (test-update-fake) runs as its own process on 127.0.0.1 and
// holds the package in memory; nginx serves the same bytes from a file.
// Rounds alternate the two sides and the medians are printed, with the load
// average before and after each part.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/updates/package_trust.h"
#include "app/updates/update_network.h"
#include "app/updates/update_service.h"
#include "app/updates/update_transfer.h"
#include "base/json.h"
#include "tests/support/servers/nginx_server.h"
#include "tests/support/servers/update_fake.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kiv::json::Value;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "updates-bench: %s\n", what.c_str());
  std::exit(1);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs `argv` to its end with stdout to /dev/null: its wall time and peak RSS.
Run run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  struct rusage usage {};
  int status = 0;
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  run.seconds = seconds_since(start);
  run.max_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Fake {
  pid_t pid = -1;
  int to_fake = -1;
  Value info;
};

// test-update-fake for `size` bytes; its first line describes it.
Fake start_fake(std::uint64_t size) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string size_arg = std::to_string(size);
  char* args[] = {const_cast<char*>(KIV_UPDATE_FAKE_BIN), const_cast<char*>(size_arg.c_str()),
                  nullptr};
  Fake fake;
  if (posix_spawn(&fake.pid, args[0], &actions, nullptr, args, environ) != 0)
    die("cannot start the update fake");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  fake.to_fake = in[1];
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  auto info = kiv::json::parse_strict(line);
  if (!info || !info->is_object()) die("the update fake said: " + line);
  fake.info = std::move(*info);
  return fake;
}

void stop_fake(Fake& fake) {
  ::close(fake.to_fake);
  int status = 0;
  ::waitpid(fake.pid, &status, 0);
}

// Resets the process's peak RSS to its current RSS.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Setup {
  fs::path dir;
  std::uint64_t size = 0;
  std::string ca;
  std::string url;
  int rounds = 0;
};

// The rounds against one package server (reached through `download_connect`).
void measure(const Setup& setup, const std::string& source, const std::string& download_connect) {
  const std::string load_before = loadavg();
  const fs::path curl_file = setup.dir / "curl.deb";
  std::vector<double> ours, curl, curl_sync, curl_rss, rss_peak, rss_before, verify, shasum, dgst;
  fs::path package;
  bool peak_reset = true;
  for (int round = 0; round < setup.rounds; ++round) {
    // curl, with the same TLS trust and the same address.
    fs::remove(curl_file);
    Run c = run_tool({"/usr/bin/curl", "-sS", "--fail", "--cacert", setup.ca, "--connect-to",
                      download_connect, "-o", curl_file.string(), setup.url});
    if (c.status != 0) die("curl failed");
    if (fs::file_size(curl_file) != setup.size) die("curl's file has the wrong size");
    curl.push_back(c.seconds);
    Run synced = run_tool({"/usr/bin/sync", "-d", curl_file.string()});
    if (synced.status != 0) die("sync failed");
    curl_sync.push_back(synced.seconds);
    curl_rss.push_back(static_cast<double>(c.max_rss_kib));

    // The update path, from nothing on disk.
    fs::remove_all(setup.dir / "data");
    kiv::updates::UpdateService service;
    kiv::updates::TransferLease lease;
    rss_before.push_back(static_cast<double>(status_kib("VmRSS:")));
    if (!reset_peak_rss()) peak_reset = false;
    const auto start = Clock::now();
    auto failed = kiv::updates::download_update_package(service, "0.3.0", lease);
    ours.push_back(seconds_since(start));
    rss_peak.push_back(static_cast<double>(status_kib("VmHWM:")));
    if (failed) die("the download failed: " + *failed);
    auto prepared = kiv::updates::prepared_copy(service);
    if (!prepared) die("no prepared update");
    package = prepared->installerPath;

    // Verification of the same file, both from the page cache.
    const auto v = Clock::now();
    if (auto bad = kiv::updates::verify_update_package(package, prepared->status))
      die("verification failed: " + *bad);
    verify.push_back(seconds_since(v));
    Run s = run_tool({"/usr/bin/sha256sum", package.string()});
    if (s.status != 0) die("sha256sum failed");
    shasum.push_back(s.seconds);
    Run d = run_tool({"/usr/bin/openssl", "dgst", "-sha256", package.string()});
    if (d.status != 0) die("openssl dgst failed");
    dgst.push_back(d.seconds);
  }
  Run check = run_tool({"/usr/bin/cmp", "-s", curl_file.string(), package.string()});
  const std::string load_after = loadavg();

  const double mb = static_cast<double>(setup.size) / 1e6;
  const double o = median(ours), c = median(curl), v = median(verify), s = median(shasum);
  const double cs = median(curl_sync);
  const double curl_and_sum = c + cs + s;
  std::printf(
      "\n== package from %s, %d rounds (medians; one-time set-up such as TLS shows in "
      "round 1)\n",
      source.c_str(), setup.rounds);
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("same bytes as curl's file: %s\n", check.status == 0 ? "yes" : "NO");
  std::printf("download (check + transfer + verify + rename): %.2f s  %.0f MB/s\n", o, mb / o);
  std::printf("curl alone:                                    %.2f s  %.0f MB/s  ratio %.2f\n", c,
              mb / c, o / c);
  std::printf("curl, sync -d, sha256sum:                      %.2f s            ratio %.2f\n",
              curl_and_sum, o / curl_and_sum);
  std::printf("peak RSS: %s\n", peak_reset ? "reset to the current RSS before each download"
                                           : "NOT reset (lifetime)");
  std::printf(
      "RSS before the download: %.1f MiB; peak during it: %.1f MiB (+%.1f MiB); curl's peak: %.1f "
      "MiB\n",
      median(rss_before) / 1024, median(rss_peak) / 1024,
      (median(rss_peak) - median(rss_before)) / 1024, median(curl_rss) / 1024);
  std::printf("verify_update_package: %.2f s  %.0f MB/s\n", v, mb / v);
  std::printf("sha256sum:             %.2f s  %.0f MB/s  ratio %.2f\n", s, mb / s, v / s);
  const double g = median(dgst);
  std::printf("openssl dgst -sha256:  %.2f s  %.0f MB/s  ratio %.2f\n", g, mb / g, v / g);
  for (int i = 0; i < setup.rounds; ++i)
    std::printf(
        "round %d: download %.2f s, curl %.2f s, sync %.2f s, verify %.2f s, sha256sum %.2f s, "
        "RSS %.1f -> peak %.1f MiB\n",
        i + 1, ours[i], curl[i], curl_sync[i], verify[i], shasum[i], rss_before[i] / 1024,
        rss_peak[i] / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
  Setup setup;
  setup.rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  setup.size = mib << 20;
  setup.dir = fs::temp_directory_path() / fmt::format("kiv-updates-bench-{}", ::getpid());
  fs::create_directories(setup.dir);
  ::setenv("XDG_DATA_HOME", (setup.dir / "data").c_str(), 1);

  Fake fake = start_fake(setup.size);
  const std::string sha = fake.info["sha256"].get<std::string>();
  setup.ca = fake.info["ca"].get<std::string>();
  setup.url = std::string("https://") + KIV_PACKAGE_DOWNLOAD_HOST + "/kiv-mail_0.4.0.deb";
  kiv::updates::UpdateNetworkSettings settings;
  for (const auto& c : fake.info["connectTo"]) settings.connect_to.push_back(c.get<std::string>());
  settings.ca_file = setup.ca;
  kiv::updates::set_update_network_settings(settings);
  // The fake signs with the test key, which only test trees build in.
  auto trust = kiv::updates::built_in_package_trust();
  trust.signing_keys = {kiv::testing::test_package_public_key()};
  trust.max_package_bytes = std::max(trust.max_package_bytes, setup.size);
  kiv::updates::set_package_trust(std::move(trust));
  std::printf("package: %llu MiB (%.0f MB), sha256 %s\n", static_cast<unsigned long long>(mib),
              static_cast<double>(setup.size) / 1e6, sha.c_str());
  measure(setup, "the update fake", settings.connect_to.back());

  // The same bytes as a file under nginx, with the fake's certificate (its
  // CA directory holds the server's key and certificate beside the CA).
  const fs::path www = setup.dir / "www";
  fs::create_directories(www);
  {
    std::string bytes(setup.size, '\0');
    for (std::size_t i = 0; i < setup.size; ++i) bytes[i] = static_cast<char>((i * 13) & 0xFF);
    std::ofstream(www / "kiv-mail_0.4.0.deb", std::ios::binary) << bytes;
    std::ofstream(www / "kiv-mail_0.4.0.deb.sig", std::ios::binary)
        << kiv::testing::test_package_signature(bytes);
  }
  const fs::path ca_dir = fs::path(setup.ca).parent_path();
  kiv::testing::TestCa tls{setup.ca, ca_dir / "server.pem", ca_dir / "server.key"};
  auto nginx = kiv::testing::NginxServer::start({.root = www, .tls = tls, .rate = 0, .port = {}});
  if (!nginx) die(nginx.error());
  const std::string nginx_connect = (*nginx)->connect_to(KIV_PACKAGE_DOWNLOAD_HOST);
  settings.connect_to.back() = nginx_connect;
  kiv::updates::set_update_network_settings(settings);
  measure(setup, "nginx", nginx_connect);

  nginx->reset();
  stop_fake(fake);
  fs::remove_all(setup.dir);
  return 0;
}
