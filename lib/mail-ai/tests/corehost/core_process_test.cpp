// The core process with fake cores: what runs is the verified sealed copy,
// the child sees only its two variables and descriptors 0-2, and every
// misbehaving core ends as it should with no process left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using testing::StagedPackage;
using SteadyClock = std::chrono::steady_clock;

// No child of this process is left, running or unreaped.
bool no_child_left() {
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended but
  // was not reaped. Only -1 with ECHILD means that there is no child at all.
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The pid of the test process is part of the name, so test programs running side by side look at
// different files.
std::filesystem::path marker_path() {
  return std::filesystem::temp_directory_path() /
         ("kiv-fake-core-ran-" + std::to_string(::getpid()));
}

// Longer than any stall of a loaded machine: a core killed after this wait
// cannot pass for one that exited or was killed at once.
constexpr auto kLongGrace = 30s;

CoreHostConfig config_for(const StagedPackage& staged) {
  CoreHostConfig config;
  config.authorization = "byok";
  config.origin = "https://provider.invalid";
  config.package = staged.package;
  config.exit_grace = kLongGrace;
  return config;
}

std::set<std::string> environment_of(pid_t pid) {
  const std::string raw = testing::read_all("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> vars;
  std::size_t start = 0;
  // The kernel ends each variable with a NUL byte, and each pass takes the text up to the next
  // one: "A=1\0B=2\0" gives "A=1" and "B=2". An unreadable file gives an empty set.
  for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    vars.insert(raw.substr(start, end - start));
  }
  return vars;
}

std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> fds;
  // The directory is read from the test process, so the descriptor that the iterator itself opens
  // is not among those listed.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// Each test has to begin and end without a marker file and without a child, so a leftover is
// reported by the test that caused it.
class FakeCoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file already there under this name would make TearDown fail a test whose core never ran.
    std::filesystem::remove(marker_path());
    ASSERT_TRUE(no_child_left());
  }
  void TearDown() override {
    // Looked for before the removal on the next line, which would wipe out the evidence.
    EXPECT_FALSE(std::filesystem::exists(marker_path())) << "a core ran that should not have";
    std::filesystem::remove(marker_path());
    EXPECT_TRUE(no_child_left());
  }
};

TEST_F(FakeCoreProcess, RunsWithOnlyItsTwoVariablesAndThreeDescriptors) {
  auto staged = StagedPackage::create(testing::fake_core("echo"));
  // Descriptors the core must not inherit, one of them without close-on-exec.
  platform::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  platform::UniqueFd cloexec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(inheritable);
  ::setenv("KIV_TEST_SECRET", "must-not-leak", 1);
  // The variable and both descriptors are in place while the child is created, the moment at which
  // it could inherit them.
  auto connection = spawn_core(config_for(staged));
  ::unsetenv("KIV_TEST_SECRET");
  ASSERT_TRUE(connection) << connection.error();
  const pid_t pid = (*connection)->process->pid;
  EXPECT_EQ(environment_of(pid),
            (std::set<std::string>{"HOME=" + std::filesystem::temp_directory_path().string(),
                                   "KIV_KEYRING=filevault-only"}));
  EXPECT_EQ(descriptors_of(pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
  // The link of a program run from an in-memory file reads "/memfd:" and a name. A path on disk
  // here would mean that the staged file itself was run.
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  EXPECT_TRUE(exe.starts_with("/memfd:")) << exe;
  // Keeps the process record alive past shutdown_core, which takes the connection; the wait status
  // is read from it afterwards.
  const auto process = (*connection)->process;
  const auto started = SteadyClock::now();
  shutdown_core(std::move(*connection));
  // It exits at the end of its input, well within the wait, and is not killed.
  EXPECT_LT(SteadyClock::now() - started, kLongGrace / 2);
  EXPECT_TRUE(WIFEXITED(process->wait_status)) << process->wait_status;
  // Signal 0 only asks whether the pid exists. A zombie would still answer with 0, so this also
  // shows that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakeCoreProcess, MisbehavingCoresFailTheStart) {
  // Each pair holds the fake core's mode and the whole error text expected, which is compared for
  // equality.
  const std::pair<const char*, const char*> cases[] = {
      {"garbage", "read: no length"},
      {"huge_length", "read: frame too large"},
      {"long_header", "read: header too large"},
      {"wrong_echo", "initialize response does not match the pinned pairing"},
  };
  for (const auto& [mode, text] : cases) {
    auto staged = StagedPackage::create(testing::fake_core(mode));
    auto connection = spawn_core(config_for(staged));
    ASSERT_FALSE(connection) << mode;
    EXPECT_EQ(connection.error(), text) << mode;
    // Checked in each round, since TearDown could not tell which mode had left a child behind.
    EXPECT_TRUE(no_child_left()) << mode;
  }
}

TEST_F(FakeCoreProcess, CoreThatIgnoresTheEndOfItsInputIsKilledAfterOneSecond) {
  auto staged = StagedPackage::create(testing::fake_core("ignore_eof"));
  CoreHostConfig config = config_for(staged);
  // Puts the default back in place of the 30 s from config_for, because the default is what this
  // test measures.
  config.exit_grace = CoreHostConfig{}.exit_grace;
  // The time bounds below are written for this value; if the default changes, this line fails
  // first and says why.
  ASSERT_EQ(config.exit_grace, 1000ms);
  auto connection = spawn_core(std::move(config));
  ASSERT_TRUE(connection) << connection.error();
  const auto process = (*connection)->process;
  const auto started = SteadyClock::now();
  shutdown_core(std::move(*connection));
  const auto took = SteadyClock::now() - started;
  // The lower bound shows that the core got its full wait before the kill. The upper one is wide
  // to allow for a loaded machine.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(WIFSIGNALED(process->wait_status) && WTERMSIG(process->wait_status) == SIGKILL)
      << process->wait_status;
}

TEST_F(FakeCoreProcess, CancelKillsAHangingCoreAtOnce) {
  auto staged = StagedPackage::create(testing::fake_core("hang"));
  AiCallContext context;
  context.host_config = config_for(staged);
  context.protocol = "openai_chat";
  context.model = "m";
  context.response_mode = "json";
  context.scope = {"mail", "test", "alice", "mailbox:1", 1};
  context.journal = std::make_shared<testing::MemoryJournal>();
  context.execution = std::make_shared<ExecutionContext>();
  SteadyClock::time_point cancelled_at;
  std::thread canceller([&] {
    // Gives the call on the main thread time to start the core and send its request, so that the
    // cancel meets a core that hangs.
    std::this_thread::sleep_for(300ms);
    // Taken before the cancel, so the measured span includes the cancel itself. The main thread
    // reads it only after join, which makes this plain write visible there.
    cancelled_at = SteadyClock::now();
    cancel_core_execution(*context.execution);
  });
  auto text = complete_text(context, "Say hi", "<content>x</content>", kCompletionBudget);
  const auto ended = SteadyClock::now();
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ai_error_new("AI_CANCELLED", "Execution cancelled"));
  // The bound is 15 s, half of the 30 s grace: a cancel that waited out the grace period would
  // miss it clearly.
  EXPECT_LT(ended - cancelled_at, kLongGrace / 2);  // no grace period for a cancelled core
}

TEST_F(FakeCoreProcess, CancelBeforeTheSessionOpensKillsTheNewCore) {
  auto staged = StagedPackage::create(testing::fake_core("echo"));
  AiCallContext context;
  context.host_config = config_for(staged);
  context.scope = {"mail", "test", "alice", "mailbox:1", 1};
  context.journal = std::make_shared<testing::MemoryJournal>();
  context.execution = std::make_shared<ExecutionContext>();
  cancel_core_execution(*context.execution);  // nothing registered yet: only the flag
  // No core existed when the cancel came, so opening the session has to notice the flag by itself
  // and clean up the process it started.
  auto session = open_core_session(context, {}, 1);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, "AI_CANCELLED");
  cancel_core_execution(*context.execution);  // twice is harmless
}

// Each case alters the staged copy after its pin was taken. The marker core stands in for the real
// one so that TearDown can notice if it ran in spite of the refusal.
TEST_F(FakeCoreProcess, CoreThatDiffersFromItsPinNeverRuns) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    // Takes the pin because the size text depends on how large the built fake is, which the test
    // cannot know beforehand.
    std::function<std::string(const TrustedCorePin&)> text;
  };
  const Case cases[] = {
      {"one byte changed",
       [](const std::filesystem::path& p) {
         // Opening for both reading and writing keeps the content, where writing alone would
         // truncate the file. The size stays the same, so only the digest can give the change
         // away.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x7f');
       },
       [](const TrustedCorePin&) {
         return std::string("core binary digest does not match the pinned pairing");
       }},
      {"another size",
       [](const std::filesystem::path& p) {
         // Append mode makes the file one byte longer: a pin of 5000 bytes would give "core binary
         // size 5001 does not match pinned 5000".
         std::ofstream f(p, std::ios::app | std::ios::binary);
         f.put('\0');
       },
       [](const TrustedCorePin& pin) {
         return "core binary size " + std::to_string(pin.binary_bytes + 1) +
                " does not match pinned " + std::to_string(pin.binary_bytes);
       }},
  };
  for (const auto& c : cases) {
    auto staged = StagedPackage::create(testing::fake_core("marker"));
    c.change(staged.binary);
    auto connection = spawn_core(config_for(staged));
    ASSERT_FALSE(connection) << c.what;
    EXPECT_EQ(connection.error(), c.text(staged.package->pin)) << c.what;
    EXPECT_TRUE(no_child_left()) << c.what;
  }
}

TEST_F(FakeCoreProcess, FileSwappedAfterVerificationDoesNotChangeWhatRuns) {
  auto staged = StagedPackage::create(testing::fake_core("echo"));
  bool swapped = false;
  // The hook puts another program at the staged path once the bytes have been checked. The start
  // still has to succeed, which it can do only with the copy that was verified.
  staged.package->after_verification = [&] {
    // Without overwrite_existing the copy would fail, since the staged file is already there.
    std::filesystem::copy_file(testing::fake_core("marker"), staged.binary,
                               std::filesystem::copy_options::overwrite_existing);
    swapped = true;
  };
  auto connection = spawn_core(config_for(staged));
  ASSERT_TRUE(connection) << connection.error();
  // Without this check the test would also pass if the hook were never called.
  EXPECT_TRUE(swapped);
  shutdown_core(std::move(*connection));
  // TearDown: no marker, so the swapped-in program never ran.
}

// The inode of the sealed copy a start would run: equal inodes are one copy.
ino_t sealed_copy_of(const StagedPackage& staged) {
  auto fd = load_verified_core_reusing(staged.binary, staged.package->pin);
  EXPECT_TRUE(fd) << fd.error();
  struct stat info {};
  // Zero stands for failure; the test checks its first inode against it, so two failed loads
  // cannot pass for one reused copy.
  if (!fd || ::fstat(fd->get(), &info) != 0) return 0;
  return info.st_ino;
}

TEST_F(FakeCoreProcess, VerifiedCopyIsReusedOnlyWhileItsFileIsUnchanged) {
  auto staged = StagedPackage::create(testing::fake_core("echo"));
  const ino_t first = sealed_copy_of(staged);
  ASSERT_NE(first, 0u);
  // Nothing touched the file between the two loads, so the second has to give the copy made by the
  // first.
  EXPECT_EQ(sealed_copy_of(staged), first);

  // Same bytes, other times: verified again.
  const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.binary.c_str(), times, 0), 0);
  const ino_t touched = sealed_copy_of(staged);
  EXPECT_NE(touched, first);
  // The copy made by the second verification is kept in its turn, so one change costs one new
  // check and not one at each start.
  EXPECT_EQ(sealed_copy_of(staged), touched);

  // Same bytes in a new file put in its place: verified again.
  const auto fresh = staged.binary.string() + ".new";
  std::filesystem::copy_file(staged.binary, fresh);
  // The rename gives the same path another inode, although the bytes and the size are equal.
  std::filesystem::rename(fresh, staged.binary);
  const ino_t replaced = sealed_copy_of(staged);
  EXPECT_NE(replaced, touched);

  // Another pin for the same file: verified against that pin.
  TrustedCorePin other = staged.package->pin;
  // Only the digest differs from the real pin. The file is unchanged, so a lookup by file alone
  // would wrongly hand out the kept copy.
  other.binary_sha256 = std::string(64, '0');
  auto refused = load_verified_core_reusing(staged.binary, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "core binary digest does not match the pinned pairing");
  // The refused load also ends the reuse of the earlier copy: the right pin is accepted again, but
  // with a newly made one.
  EXPECT_NE(sealed_copy_of(staged), replaced);
}

TEST_F(FakeCoreProcess, FileChangedInPlaceAfterAStartIsRefusedAtTheNext) {
  auto echo = StagedPackage::create(testing::fake_core("echo"));
  // This first start succeeds and leaves a verified copy that the second start could reuse, which
  // is the case under test.
  auto connection = spawn_core(config_for(echo));
  ASSERT_TRUE(connection) << connection.error();
  shutdown_core(std::move(*connection));
  {
    // The enclosing block closes the stream, so the byte has reached the file before the next
    // start reads it.
    std::fstream f(echo.binary, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  connection = spawn_core(config_for(echo));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "core binary digest does not match the pinned pairing");
}

TEST_F(FakeCoreProcess, ChangeThatKeepsSizeAndModificationTimeIsRefusedAtTheNextStart) {
  auto echo = StagedPackage::create(testing::fake_core("echo"));
  auto connection = spawn_core(config_for(echo));
  ASSERT_TRUE(connection) << connection.error();
  shutdown_core(std::move(*connection));
  // Read before the write, because the old times are needed to put them back afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(echo.binary.c_str(), &before), 0);
  {
    std::fstream f(echo.binary, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  // The modification time put back as it was: only the change time, which
  // no caller can set, still tells that the file was written.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, echo.binary.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(echo.binary.c_str(), &after), 0);
  // Confirms the set-up: with size and modification time as before, neither of them can be what
  // leads to the refusal.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  connection = spawn_core(config_for(echo));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "core binary digest does not match the pinned pairing");
}

TEST_F(FakeCoreProcess, ExecFailureComesBackAsItsText) {
  // A script cannot run from a close-on-exec descriptor: the exec fails in
  // the child and its error reaches the host.
  auto dir = kiv::testing::TempDir::create("kiv-corehost-script");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(kiv::testing::write_file(dir->path() / "script", "#!/bin/sh\nexit 0\n"));
  std::filesystem::permissions(dir->path() / "script", std::filesystem::perms::owner_all);
  // The script is pinned like a core, so it passes the size and digest checks and the failure
  // comes from the exec alone.
  auto staged = StagedPackage::create(dir->path() / "script");
  auto connection = spawn_core(config_for(staged));
  ASSERT_FALSE(connection);
  // The kernel hands the interpreter a path to the descriptor, which close-on-exec has already
  // closed by then; hence error 2, no such file.
  EXPECT_EQ(connection.error(), "spawn core: No such file or directory (os error 2)");
}

TEST_F(FakeCoreProcess, PackageFaultsCreateNoProcess) {
  auto staged = StagedPackage::create(testing::fake_core("marker"));
  // The binary itself stays intact, so the missing manifest alone has to stop the start.
  std::filesystem::remove(staged.binary.parent_path() / "core-manifest.json");
  auto connection = spawn_core(config_for(staged));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "core-manifest.json is missing next to the core binary");

  auto other = StagedPackage::create(testing::fake_core("marker"));
  // Changes the pin in memory only. The manifest on disk keeps the value it was staged with, so
  // the two disagree although the binary still matches its digest.
  other.package->pin.pack_version = "8";
  connection = spawn_core(config_for(other));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "core manifest does not match the embedded trusted pin");
}

}  // namespace
}  // namespace kiv::ai
