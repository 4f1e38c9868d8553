// Runs the real kiv-core-mail as a child with pipes on its standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "kiv-core-app-server/product_pack.h"

namespace {

// What one child run left behind. The two streams are kept apart so that a test can require one to
// be empty while it searches the other.
struct CoreRun {
  int status = -1;  // exit status; -1 when killed
  std::string out;
  std::string err;
};

// Writes `input` to the child's stdin (then closes it), collects both
// outputs and the exit status. The child is killed after ten seconds.
CoreRun run_core(const std::string& input, std::vector<std::string> args = {"--stdio"}) {
  // Close-on-exec matters most for in[1]: a child that inherited the write end of its own stdin
  // would never see end of input. The copies dup2 makes on 0, 1 and 2 do not carry the flag, so
  // they survive execv.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> argv_text = {KIV_CORE_MAIL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers are taken only once argv_text is complete, since a later insert could move the
  // strings they point into.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input goes out from its own thread because a pipe holds far less than the 16 MiB some tests
  // send. Writing it here before reading could leave both processes blocked on full pipes. SIGPIPE
  // is ignored so that a child that exits early makes write fail instead of ending the test
  // process.
  std::thread feeder([fd = in[1], input] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // One write may take only part of the data. A failure just stops the feeding, as a core that
    // refuses its first frame need not read the rest.
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
  });
  CoreRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // The 100 ms poll timeout brings the loop back here to check the deadline even while the child
  // stays silent.
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to count too: a closed pipe with nothing left to read may report only that,
      // and the read returning 0 is what closes the stream here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished stream no longer wakes
        // the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, size_t(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // A stream still open here means the deadline has passed. Without the kill, waitpid could block
  // for as long as the child hangs.
  if (open > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Joined only after the child is reaped: with the last read end of its stdin gone, a write still
  // blocked in the feeder fails and the thread can finish.
  feeder.join();
  // A binary that could not be executed shows up as 127, apart from the 0 and 1 the tests expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The length counts bytes, not characters: frame("5") gives "Content-Length: 1", a blank line and
// "5".
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Splits the core's output into frame bodies, checking the exact framing.
std::vector<kiv::json::Value> bodies(const std::string& out) {
  std::vector<kiv::json::Value> result;
  size_t pos = 0;
  while (pos < out.size()) {
    const std::string prefix = "Content-Length: ";
    EXPECT_EQ(out.compare(pos, prefix.size(), prefix), 0) << out.substr(pos);
    // For a 5-byte body the prefix takes 16 bytes and the digit one, so end is pos + 17, the body
    // starts at pos + 21 and the next frame at pos + 26.
    size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    size_t length = std::stoul(out.substr(pos + prefix.size(), end - pos - prefix.size()));
    std::string body = out.substr(end + 4, length);
    auto value = kiv::json::parse_strict(body);
    EXPECT_TRUE(value.has_value()) << body;
    // A body that does not parse is left out, so the caller's check of the reply count fails as
    // well.
    if (value) result.push_back(*value);
    pos = end + 4 + length;
  }
  return result;
}

// It carries no product_core. The shutdown test sends it as a frame that must stay unanswered.
const std::string kInitialize = R"({"id":1,"method":"initialize","params":{}})";

TEST(CoreStdio, CommandLineMustBeExactlyStdio) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--STDIO"}, {"--stdio", "--stdio"}, {"stdio"}};
  for (const auto& args : cases) {
    CoreRun run = run_core("", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find("product core requires only --stdio"), std::string::npos) << run.err;
    // The first newline must also be the last character, which rules out a second line and a
    // missing line end.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST(CoreStdio, EndOfInputIsACleanEnd) {
  // Input may stop before the header, after a full header line or in the middle of one, and all
  // three count as a normal end. Stopping inside a body is an error, which the next test covers.
  for (const std::string input : {"", "Content-Length: 5\r\n", "X-Other: 1\r\nContent-Length: 5"}) {
    CoreRun run = run_core(input);
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CoreStdio, FrameErrorsEndTheCoreWithTheirText) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The numbers sit at the limits: 16777217 is one more than 16 MiB, and 18446744073709551615 is
  // the largest 64-bit value, so it parses and is refused for its size, while the 21-digit number
  // already fails to parse.
  const std::vector<Case> cases = {
      {"\r\n", "Content-Length is required"},
      {"   \r\n", "Content-Length is required"},
      {"Content-Type: json\r\n\r\n", "Content-Length is required"},
      {"Content-Length: 0\r\n\r\n", "invalid frame length: 0"},
      {"Content-Length: 16777217\r\n\r\n", "invalid frame length: 16777217"},
      {"Content-Length: 18446744073709551615\r\n\r\n",
       "invalid frame length: 18446744073709551615"},
      {"Content-Length: -1\r\n\r\n", "invalid digit found in string"},
      {"Content-Length: +\r\n\r\n", "invalid digit found in string"},
      {"Content-Length:\r\n\r\n", "cannot parse integer from empty string"},
      {"Content-Length: 123456789012345678901\r\n\r\n", "number too large to fit in target type"},
      {"X-Name: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}", "stream did not contain valid UTF-8"},
      {"Content-Length: 10\r\n\r\n{\"id\":", "failed to fill whole buffer"},
      // A peer that never ends a header line or a header section.
      {std::string(1024 * 1024, 'x'), "frame header line longer than 16384 bytes"},
      {[] {
         // The lines are short and no blank line follows, so the limit on the number of lines is
         // what stops the core, not the limit on line length.
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "X-Pad: " + std::to_string(i) + "\r\n";
         return lines;
       }(),
       "frame header with more than 64 lines"},
  };
  for (const auto& c : cases) {
    CoreRun run = run_core(c.input);
    EXPECT_EQ(run.status, 1) << c.text;
    EXPECT_EQ(run.out, "") << c.text;
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
}

TEST(CoreStdio, HeaderVariantsAreReadAlike) {
  const std::string body = R"({"id":1,"method":"shutdown"})";
  const std::string n = std::to_string(body.size());
  // Covers letter case, bare line feeds, spaces around name and value, a leading plus sign and a
  // line without a colon. In the last variant the later Content-Length must win: the body has 28
  // bytes, and a length of 1 would read only its opening brace.
  for (const std::string& header :
       {"content-length: " + n + "\r\n\r\n", "CONTENT-LENGTH:" + n + "\n\n",
        "  Content-Length  :  +" + n + "  \r\n\r\n",
        "Content-Length: 1\r\nno colon here\r\nContent-Type: x\r\nContent-Length: " + n +
            "\r\n\r\n"}) {
    CoreRun run = run_core(header + body);
    EXPECT_EQ(run.status, 0) << header << run.err;
    auto replies = bodies(run.out);
    // ASSERT leaves the test here, because indexing an empty vector on the next line would be
    // undefined.
    ASSERT_EQ(replies.size(), 1u) << header;
    EXPECT_EQ(replies[0]["result"], kiv::json::Value::parse(R"({"ok":true})"));
  }
}

TEST(CoreStdio, LargestBodyIsAccepted) {
  // 16 MiB that the JSON reader refuses at its first byte: the whole body is
  // read, answered, and the core goes on with the next frame.
  std::string big = "x" + std::string(16 * 1024 * 1024 - 1, ' ');
  // The first body is exactly 16777216 bytes, the largest length allowed; one byte more is refused
  // in the frame error test.
  CoreRun run = run_core(frame(big) + frame(R"({"id":2,"method":"shutdown"})"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto replies = bodies(run.out);
  ASSERT_EQ(replies.size(), 2u);
  // No id could be read from the broken body, so the reply carries 0.
  EXPECT_EQ(replies[0]["id"], 0);
  EXPECT_EQ(replies[1]["id"], 2);
}

TEST(CoreStdio, ShutdownFirstEndsCleanly) {
  CoreRun run =
      run_core(frame(R"({"id":"s","method":"shutdown","trace":"t-1"})") + frame(kInitialize));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Compared as raw bytes, so this also fixes the member order, the echo of a string id and of the
  // trace, and that the initialize after the shutdown gets no reply.
  EXPECT_EQ(run.out, frame(R"({"id":"s","result":{"ok":true},"trace":"t-1"})"));
}

TEST(CoreStdio, UndecodableBodyIsAnsweredAndReadingGoesOn) {
  // The first body repeats a key and the second is valid JSON but no object. Neither may stop the
  // core from reaching the shutdown.
  CoreRun run = run_core(frame(R"({"id":7,"method":"x","id":8})") + frame("5") +
                         frame(R"({"id":3,"method":"shutdown"})"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto replies = bodies(run.out);
  ASSERT_EQ(replies.size(), 3u);
  // Column 25 is the closing quote of the second "id" key, the last byte read when the repetition
  // is noticed.
  EXPECT_EQ(kiv::json::write_ordered(replies[0]),
            R"({"id":0,"error":{"code":-32602,"message":"invalid params","data":{"reason":)"
            R"("duplicate field `id` at line 1 column 25"}}})");
  EXPECT_FALSE(replies[0].contains("trace"));
  EXPECT_NE(replies[1]["error"]["data"]["reason"].get<std::string>().find("expected struct Probe"),
            std::string::npos);
  EXPECT_EQ(replies[2]["id"], 3);
}

TEST(CoreStdio, RequestBeforeInitializeIsRefusedAndEndsTheCore) {
  CoreRun run = run_core(frame(R"({"id":1,"method":"session/open","params":{}})") +
                         frame(R"({"id":2,"method":"shutdown"})"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("product core binding rejected"), std::string::npos) << run.err;
  auto replies = bodies(run.out);
  // One reply only: the core ends after the refusal and leaves the shutdown frame unanswered.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"]["data"]["reason"], "product initialization required exactly once");
  // A reply the loop builds itself always carries a trace; a minted one here.
  EXPECT_TRUE(replies[0]["trace"].get<std::string>().starts_with("kiv-"));
}

TEST(CoreStdio, NotificationsAreDropped) {
  // A missing id and an id of nothing but spaces both make a notification. These arrive before any
  // initialize, yet they do not end the core as a request would.
  CoreRun run = run_core(frame(R"({"method":"anything"})") + frame(R"({"id":"  ","method":"x"})") +
                         frame(R"({"id":4,"method":"shutdown"})"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto replies = bodies(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], 4);
}

// The initialize params a host shipped with this core would send.
kiv::json::Value own_binding() {
  // Taken from the pack itself instead of written out, so the binding follows when the pack's
  // version or content changes.
  auto pack = kiv::core::pack_for_profile(kiv::core::ProductProfile::mail);
  EXPECT_TRUE(pack.has_value());
  kiv::json::Value manifest = kiv::json::Value::object();
  manifest["profile"] = "mail";
  manifest["pack_id"] = pack->pack_id;
  manifest["version"] = pack->version;
  manifest["content_sha256"] = pack->content_sha256;
  manifest["core_contract"] = "product-stdio/v2";
  manifest["tool_contract"] = "product-host-tools/v2";
  kiv::json::Value core = kiv::json::Value::object();
  core["contract"] = "product-stdio/v2";
  core["profile"] = "mail";
  core["pack"] = manifest;
  return core;
}

// Takes any JSON value as the binding, so that malformed ones can be sent too. The id is fixed at
// 1, which the refusal test looks for in the reply.
std::string initialize_with(const kiv::json::Value& core) {
  kiv::json::Value request = kiv::json::Value::object();
  request["id"] = 1;
  request["method"] = "initialize";
  request["params"] = kiv::json::Value::object();
  request["params"]["product_core"] = core;
  return frame(kiv::json::write_ordered(request));
}

TEST(CoreStdio, InitializeWithTheMatchingBinding) {
  kiv::json::Value core = own_binding();
  CoreRun run = run_core(initialize_with(core) + frame(R"({"id":2,"method":"nothing/here"})") +
                         frame(R"({"id":3,"method":"shutdown"})"));
  EXPECT_EQ(run.status, 0) << run.err;
  auto replies = bodies(run.out);
  ASSERT_EQ(replies.size(), 3u);
  const auto& result = replies[0]["result"];
  // The full list of names is compared, so an added, dropped or renamed member of the result fails
  // the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"execution_available", "methods", "product_core",
                                            "protocol_version", "server_name"}));
  EXPECT_EQ(result["methods"],
            kiv::json::Value::parse(R"(["initialize","shutdown","session/open","session/close",)"
                                    R"("session/cancel","text/complete","structured/complete",)"
                                    R"("tool/session"])"));
  // Both sides are written with sorted keys because the order of members in the echoed binding
  // does not matter.
  EXPECT_EQ(kiv::json::write_sorted_compact(result["product_core"]),
            kiv::json::write_sorted_compact(core));
  EXPECT_EQ(result["execution_available"], true);
  EXPECT_EQ(result["protocol_version"], "v1");
  EXPECT_EQ(replies[1]["error"]["data"]["reason"],
            "product execution is not enabled in this build");
  EXPECT_EQ(replies[2]["result"]["ok"], true);
}

TEST(CoreStdio, MismatchingBindingIsRefusedAndEndsTheCore) {
  // Each entry spoils one thing in a good binding: a well-formed but different digest, another
  // profile, an extra pack member, and finally an array in place of the object.
  std::vector<kiv::json::Value> wrong;
  wrong.push_back(own_binding());
  wrong.back()["pack"]["content_sha256"] = "sha256:" + std::string(64, '0');
  wrong.push_back(own_binding());
  wrong.back()["profile"] = "noda";
  wrong.push_back(own_binding());
  wrong.back()["pack"]["overlay_schema_sha256"] = "x";
  wrong.push_back(kiv::json::Value::array());
  for (const auto& core : wrong) {
    CoreRun run = run_core(initialize_with(core) + frame(R"({"id":3,"method":"shutdown"})"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("product core binding rejected"), std::string::npos) << run.err;
    auto replies = bodies(run.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[0]["error"]["data"]["reason"], "product core binding rejected");
  }
}

// The core starts once per model call: the libraries that come as archives
// are linked in, so the loader has none of them to find and bind.
TEST(CoreStart, LoadsNoSharedObjectOfTheArchivedLibraries) {
  FILE* pipe = ::popen("readelf -d '" KIV_CORE_MAIL "'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string needed;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::string_view(line).find("(NEEDED)") != std::string_view::npos) needed += line;
  }
  ASSERT_EQ(::pclose(pipe), 0);
  // Proves that the listing was really read; with empty output the checks below would pass without
  // testing anything.
  ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
  for (const char* archived : {"libcrypto", "libre2", "libboost_url"}) {
    EXPECT_EQ(needed.find(archived), std::string::npos) << archived << " in\n" << needed;
  }
}

// Setting up OpenSSL's providers (its configuration file first) cost more
// than the rest of the core's start: the pack digest at start must not set
// them up. A configuration that is a FIFO nobody writes would hold the
// core in its open() until the run is killed.
TEST(CoreStart, ReadsNoOpenSslConfiguration) {
  // mkdtemp writes the final name over the X characters in place, so it needs a mutable string.
  std::string dir = (std::filesystem::temp_directory_path() / "kiv-core-conf-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string fifo = dir + "/openssl.cnf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Set in the test process because execv hands the current environment to the child. It is unset
  // right after the run, before any check can leave the test, so that later tests do not inherit
  // it.
  ASSERT_EQ(::setenv("OPENSSL_CONF", fifo.c_str(), 1), 0);
  CoreRun run = run_core(initialize_with(own_binding()) + frame(R"({"id":3,"method":"shutdown"})"));
  ::unsetenv("OPENSSL_CONF");
  std::filesystem::remove_all(dir);
  // A core stuck opening the FIFO would be killed at the deadline and report -1 here.
  EXPECT_EQ(run.status, 0) << run.err;
  auto replies = bodies(run.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].contains("result"));
  EXPECT_EQ(replies[1]["result"]["ok"], true);
}

}  // namespace
