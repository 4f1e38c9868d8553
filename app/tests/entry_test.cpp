// The command-line modes of the real kiv-mail program, run as a child from
// package directories made for each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "tests/support/kiv-invoke/child_process.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::run_child;

const fs::path kBuiltApp = fs::path(KIV_BINARY_DIR) / "app";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// The output is compared as text, so member order, the spaces after colons and commas, and the
// final newline all count. Only the build id and the two origins come from the build's
// definitions.
const std::string kBuildInfoLine =
    std::string(
        R"({"format": "kiv-mail-build-info/v1", "app_key": "kiv-mail", "version": "0.3.0", )") +
    R"("channel": "stable", "build_id": ")" + KIV_TEST_BUILD_ID +
    R"(", "platform": "linux-amd64", )" + R"("mail_center_origin": ")" +
    KIV_TEST_MAIL_CENTER_ORIGIN +
    R"(", "app_name": "KIV Mail", "bundle_id": "com.zembrik.mail", "url_scheme": "kivmail", )" +
    R"("binary_name": "kiv-mail", "auth_client": "kiv-mail", "environment": "production", )" +
    R"("api_origin": ")" + KIV_TEST_API_ORIGIN + "\"}\n";

// Call make_package() first: it sets package_, which manifest() and put_manifest() use to find the
// file. A test then damages or rewrites the package and starts the program in it with run().
class EntryTest : public ::testing::Test {
 protected:
  // A package directory: kiv-mail (linked, so /proc/self/exe names it here)
  // and a copy of the staged core package.
  fs::path make_package() {
    // The directory is named after the running test, so tests do not share one. Clearing it first
    // lets a test call this again and start each time from an undamaged package.
    fs::path dir = kBuiltApp / "test-packages" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir / "core");
    std::error_code ec;
    // A symbolic link would not do, since /proc/self/exe resolves to its target. A hard link
    // cannot cross file systems, so on an error the program is copied instead.
    fs::create_hard_link(kBuiltApp / "kiv-mail", dir / "kiv-mail", ec);
    if (ec) fs::copy_file(kBuiltApp / "kiv-mail", dir / "kiv-mail");
    // The core and its manifest are copied, not linked: tests overwrite them in place, and through
    // a hard link that would change the built files too.
    fs::copy_file(kBuiltApp / "core" / "kiv-core-mail", dir / "core" / "kiv-core-mail");
    fs::copy_file(kBuiltApp / "core" / "core-manifest.json", dir / "core" / "core-manifest.json");
    package_ = dir;
    return dir;
  }

  kiv::testing::ChildResult run(const fs::path& dir, std::vector<std::string> args,
                                std::vector<std::string> env = {}) {
    args.insert(args.begin(), (dir / "kiv-mail").string());
    return run_child(args, env);
  }

  Value manifest() { return Value::parse(read_file(package_ / "core" / "core-manifest.json")); }
  void put_manifest(std::string_view text) {
    write_file(package_ / "core" / "core-manifest.json", text);
  }

  fs::path package_;
};

TEST_F(EntryTest, BuildInfoIsTheFixedLineEverywhere) {
  auto dir = make_package();
  const std::vector<std::vector<std::string>> envs = {
      {},
      {"KIV_ACCOUNT_BASE_URL=https://other.example", "KIV_CORE_MAIL_BIN=/x", "LANG=zh_CN.UTF-8"},
      {"HOME=/nonexistent", "XDG_DATA_HOME=/tmp/elsewhere"},
  };
  for (const auto& env : envs) {
    // Only the first argument selects the mode. The --verify-package after it must have no effect,
    // nor may any of the environments change the line.
    auto r = run(dir, {"--build-info", "--verify-package", "more"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBuildInfoLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(EntryTest, AnythingElseStartsTheApplication) {
  auto dir = make_package();
  // A mode is chosen only by an exact first argument. Different case, an added "=1", a trailing
  // space or a word in front all lead to the normal start.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"kivmail://open"},
                                             {"--Build-Info"},
                                             {"--build-info=1"},
                                             {"--build-info "},
                                             {"x", "--build-info"},
                                             {"--verify-package "}}) {
    // Without a display the application cannot be built; the window itself
    // is tested under a virtual display (tests/e2e/shell).
    auto r = run(dir, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to build KIV Mail: cannot open the display\n");
  }
}

TEST_F(EntryTest, VerifyPackageAcceptsTheSoundPackage) {
  auto dir = make_package();
  auto r = run(dir, {"--verify-package", "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"verified\":true}\n");
  EXPECT_EQ(r.err, "");

  // Member order is free, and every record may come in its array form.
  Value m = manifest();
  // Puts binding first and core_commit last, the reverse of the order the array form below needs.
  Value reordered = {
      {"binding", m["binding"]}, {"binary", m["binary"]}, {"core_commit", m["core_commit"]}};
  put_manifest(reordered.dump());
  EXPECT_EQ(run(dir, {"--verify-package"}).out, "{\"verified\":true}\n");
  Value pack = m["binding"]["pack"];
  // In the array form position replaces the member name, so the order is fixed: the commit, then
  // the binary as name, bytes and sha256, then the binding with its pack nested last.
  Value arrays = Value::array(
      {m["core_commit"],
       Value::array({m["binary"]["name"], m["binary"]["bytes"], m["binary"]["sha256"]}),
       Value::array(
           {m["binding"]["contract"], m["binding"]["profile"],
            Value::array({pack["profile"], pack["pack_id"], pack["version"], pack["content_sha256"],
                          pack["core_contract"], pack["tool_contract"]})})});
  // Whitespace before and after the JSON is accepted too.
  put_manifest(" \n" + arrays.dump() + "\t\r\n");
  auto again = run(dir, {"--verify-package"});
  EXPECT_EQ(again.out, "{\"verified\":true}\n") << again.err;
}

// Each case damages a fresh package and expects one exact error line, no standard output and exit
// code 1. Two of them put a directory where a file belongs, which counts as missing.
TEST_F(EntryTest, VerifyPackageFailures) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> env;
    std::string text;  // whole stderr line, or a prefix ending in ": "
  };
  auto core = [](const fs::path& d) { return d / "core" / "kiv-core-mail"; };
  auto man = [](const fs::path& d) { return d / "core" / "core-manifest.json"; };
  // The built core is the one the program is pinned to, so its size is the number expected in the
  // size message.
  const std::string pinned_size =
      std::to_string(fs::file_size(kBuiltApp / "core" / "kiv-core-mail"));
  const std::vector<Case> cases = {
      {"override even when empty",
       [](auto&) {},
       {"KIV_CORE_MAIL_BIN="},
       "packaged Mail refuses a development core override"},
      {"core missing",
       [&](auto& d) { fs::remove(core(d)); },
       {},
       "Mail private core is missing from the fixed package"},
      {"core is a directory",
       [&](auto& d) {
         fs::remove(core(d));
         fs::create_directory(core(d));
       },
       {},
       "Mail private core is missing from the fixed package"},
      {"manifest missing",
       [&](auto& d) { fs::remove(man(d)); },
       {},
       "core-manifest.json is missing next to the core binary"},
      {"manifest is a directory",
       [&](auto& d) {
         fs::remove(man(d));
         fs::create_directory(man(d));
       },
       {},
       "core-manifest.json is missing next to the core binary"},
      {"longer core reported before the missing manifest",
       [&](auto& d) {
         // Two faults at once show the order of the checks. The core is one byte too long and the
         // manifest is gone, yet the size is reported, so the pinned size cannot come from the
         // manifest file.
         write_file(core(d), read_file(core(d)) + "x");
         fs::remove(man(d));
       },
       {},
       "core binary size " + std::to_string(std::stoull(pinned_size) + 1) +
           " does not match pinned " + pinned_size},
      {"one byte changed",
       [&](auto& d) {
         // Flipping one bit keeps the length, so the size check passes and only the digest can
         // reveal the change.
         std::string bytes = read_file(core(d));
         bytes[0] ^= 1;
         write_file(core(d), bytes);
       },
       {},
       "core binary digest does not match the pinned pairing"},
  };
  for (const auto& c : cases) {
    // The previous case may have removed or replaced files, so the package is built anew each
    // time.
    auto dir = make_package();
    c.damage(dir);
    auto r = run(dir, {"--verify-package"}, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.text + "\n") << c.name;
  }
}

// One package serves all the cases, because only the manifest changes and each case overwrites it
// whole. Text that does not parse or has the wrong shape is "unreadable"; a well-formed manifest
// with different values is a mismatch.
TEST_F(EntryTest, VerifyPackageManifestFaults) {
  auto dir = make_package();
  const Value m = manifest();
  // Applies one edit to a copy of the sound manifest, so no case sees the edit of another.
  auto edited = [&](auto edit) {
    Value v = m;
    edit(v);
    return v.dump();
  };
  const std::string sha = m["binary"]["sha256"].get<std::string>();
  // Only the first letter from a to f is raised, so "3fb" would become "3Fb". It is still the same
  // number in hex, but the digest is compared as text and must be refused.
  std::string upper_sha = sha;
  for (char& c : upper_sha) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  }
  const std::string unreadable = "core manifest unreadable: ";
  const std::string mismatch = "core manifest does not match the embedded trusted pin";
  // Where the expected text ends in ": ", any reason may follow. The duplicate case puts a second
  // "binary" in front by replacing the opening brace of the sound text, so the repeated name is
  // reported even though the first value has the wrong type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", unreadable},
      {edited([](Value& v) { v["binding"]["pack"]["extra"] = "x"; }),
       unreadable + "unknown field `extra`"},
      {edited([](Value& v) { v.erase("core_commit"); }),
       unreadable + "missing field `core_commit`"},
      {edited([](Value& v) { v["binary"]["bytes"] = -1; }),
       unreadable + "invalid value: integer `-1`"},
      {edited([](Value& v) { v["binary"]["bytes"] = 1.5; }),
       unreadable + "invalid type: floating point `1.5`"},
      {m.dump() + " {}", unreadable},
      {"{\"binary\": 1, " + m.dump().substr(1), unreadable + "duplicate field `binary`"},
      {edited([](Value& v) {
         // Two elements where the record has three: the length is reported, not the missing
         // member.
         v["binary"] = Value::array({"a", 1});
       }),
       unreadable + "invalid length 2, expected struct ExternalBinary with 3 elements"},
      {edited([&](Value& v) { v["binary"]["sha256"] = upper_sha; }), mismatch},
      {edited([](Value& v) { v["binding"]["pack"]["version"] = "8"; }), mismatch},
      {edited([](Value& v) { v["binary"]["name"] = "kiv-core-mail.exe"; }), mismatch},
  };
  for (const auto& [text, expected] : cases) {
    put_manifest(text);
    auto r = run(dir, {"--verify-package"});
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_EQ(r.out, "");
    // Only the start is compared, because the parser may add details such as a position after the
    // expected text.
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err << " for " << text;
    EXPECT_TRUE(r.err.ends_with("\n"));
  }
}

// The loader's global scope, as it reports it for the program: the first
// "scope 0" list, path by path.
std::vector<std::string> global_scope(std::string_view loader_report) {
  std::vector<std::string> scope;
  const std::size_t at = loader_report.find("scope 0:");
  // An empty result means the loader printed no such list; the caller's size check then fails.
  if (at == std::string_view::npos) return scope;
  const std::size_t end = loader_report.find('\n', at);
  std::istringstream words(std::string(loader_report.substr(at, end - at)));
  for (std::string word; words >> word;) {
    // Keeps only words that are paths. The label "scope 0:" has no slash and drops out, as does a
    // library listed by bare name, such as linux-vdso.so.1.
    if (word.find('/') != std::string::npos) scope.push_back(word);
  }
  return scope;
}

// Gives the index of the first library whose file name starts with the given text, or -1 if there
// is none. The dot or dash that ends each name passed in keeps out libraries whose names merely
// begin alike.
std::ptrdiff_t scope_position(const std::vector<std::string>& scope, std::string_view library) {
  auto it = std::find_if(scope.begin(), scope.end(), [&](const std::string& path) {
    return fs::path(path).filename().string().starts_with(library);
  });
  return it == scope.end() ? -1 : it - scope.begin();
}

// WebKit's speech voice binds tens of thousands of its own symbols through
// the global scope as it loads; it must head the scope, before the
// program's own libraries and WebKit, or every one of those lookups walks
// past them.
TEST_F(EntryTest, TheSpeechVoiceHeadsTheLoadersScope) {
  auto dir = make_package();
  // --build-info needs no display and exits at once, but the loader has by then set up the whole
  // program. Its report goes to standard error, which is why r.err is searched here.
  auto r = run(dir, {"--build-info"}, {"LD_DEBUG=scopes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> scope = global_scope(r.err);
  ASSERT_GT(scope.size(), 2u) << r.err;
  const std::ptrdiff_t webkit = scope_position(scope, "libwebkit2gtk-");
  const std::ptrdiff_t notify = scope_position(scope, "libnotify.");
  const std::ptrdiff_t voice = scope_position(scope, "libflite_cmu_time_awb.");
  ASSERT_GE(webkit, 0);
  ASSERT_GE(notify, 0);
  // The skip comes after the checks for WebKit and libnotify, so a report that lacks those still
  // fails instead of being skipped.
  if (voice < 0) GTEST_SKIP() << "this system's WebKit loads no such voice";
  EXPECT_LT(voice, webkit);
  EXPECT_LT(voice, notify);
  // Only the program itself and a sanitizer's runtime may come before it.
  std::vector<std::string> before;
  // Index 0 is the program itself. Names with "san.so" in them, such as libasan.so or libubsan.so,
  // are sanitizer runtimes.
  for (std::ptrdiff_t i = 1; i < voice; ++i) {
    const std::string& path = scope[static_cast<std::size_t>(i)];
    if (path.find("san.so") == std::string::npos) before.push_back(path);
  }
  // Comparing with an empty list, not checking a count, makes a failure print the paths that stand
  // in the way.
  EXPECT_EQ(before, std::vector<std::string>{});
}

// No library of the process binds one of its own symbols to the program's
// copy: WebKit's script engine once ran the program's (instrumented) copy of
// libstdc++'s shared_ptr code on objects of its own. Every reference is
// bound at start, so the loader reports each binding.
TEST_F(EntryTest, NoLibraryBindsToTheProgramsCxxSymbols) {
  auto dir = make_package();
  auto r = run(dir, {"--build-info"}, {"LD_DEBUG=bindings", "LD_BIND_NOW=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without this check an empty report would leave nothing to find and the test would pass without
  // having looked at a binding.
  ASSERT_NE(r.err.find("binding file"), std::string::npos) << "the loader reported nothing";
  const std::string program = (dir / "kiv-mail").string();
  std::vector<std::string> into_program;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // A report line reads "binding file A [0] to B [0]: normal symbol `name'". Kept are lines
    // where B is the program and the name starts with _Z, the prefix of mangled C++ names.
    const auto to = line.find(" to " + program + " [");
    if (to == std::string::npos || line.find("symbol `_Z") == std::string::npos) continue;
    // The program may bind to its own symbols; only other files count.
    if (line.find("binding file " + program + " [") != std::string::npos) continue;
    into_program.push_back(line);
    // Ten lines are enough to show the fault; a full list could run to thousands.
    if (into_program.size() >= 10) break;
  }
  EXPECT_EQ(into_program, std::vector<std::string>{});
}

}  // namespace
