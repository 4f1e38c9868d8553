// What the core host tests share: a staged core package with its own pin,
// an in-memory execution journal and the loopback provider fake.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/tests/corehost/staged_core.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::ai::testing {

// Gives the core host tests a private core package to start, a journal kept in memory and short
// names for the provider fake. StagedPackage copies a core binary into its own temporary directory
// and pins that copy, so a test can alter the staged file without touching the source. Tests hand
// the package and a MemoryJournal to the host, then read back what the host stored.
// StagedCoreSuite keeps one package for a whole suite.
inline std::string read_all(const std::filesystem::path& path) {
  // A file that cannot be read gives an empty string, so a caller cannot tell it from an empty
  // file.
  auto bytes = kiv::testing::read_file(path);
  return bytes ? *bytes : std::string();
}

// The mode ends the program's file name: "echo" gives mail-ai-fake-core-echo.
inline std::filesystem::path fake_core(std::string_view mode) {
  return std::filesystem::path(KIV_FAKE_CORE_DIR) / ("mail-ai-fake-core-" + std::string(mode));
}

// <tmp>/core/kiv-core-mail and its manifest, pinned to the copied bytes.
struct StagedPackage {
  // The binary path points into this directory, so the object has to stay alive for as long as a
  // test uses that path.
  kiv::testing::TempDir dir;
  std::filesystem::path binary;
  std::shared_ptr<CorePackage> package;

  static StagedPackage create(const std::filesystem::path& source) {
    auto dir = kiv::testing::TempDir::create("kiv-corehost");
    EXPECT_TRUE(dir) << dir.error();
    // The package starts as an empty object and not as null, so a failed pin below still leaves
    // tests a pointer they can follow.
    StagedPackage staged{std::move(*dir), {}, std::make_shared<CorePackage>()};
    std::filesystem::create_directories(staged.dir / "core");
    staged.binary = staged.dir.path() / "core" / "kiv-core-mail";
    std::filesystem::copy_file(source, staged.binary);
    // Pinned only after the copy, since the pin is taken from the file at the staged path. A later
    // change to that file no longer matches it.
    auto package = pin_core_package(staged.binary, KIV_TEST_PACK_SHA256);
    EXPECT_TRUE(package) << package.error();
    if (package) staged.package = std::move(*package);
    return staged;
  }
};

// A suite whose tests share one staged copy of the real core, made before
// its first test and removed after its last (suites run one at a time).
class StagedCoreSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staged_ = new StagedPackage(StagedPackage::create(KIV_TEST_CORE));
  }
  static void TearDownTestSuite() {
    delete staged_;
    staged_ = nullptr;
  }

  // Static because gtest builds a new fixture object for each test; an ordinary member would end
  // with the first one.
  static inline StagedPackage* staged_ = nullptr;
};

// Refuses a second dispatch of a reference unless the stored one ended in a
// 401 answer (the core's re-send after a token refresh), as the journal does.
class MemoryJournal final : public ExecutionJournal {
 public:
  std::expected<void, std::string> begin_dispatch(FactRecord record) override {
    std::lock_guard lock(mutex_);
    // Checked before records_ is touched, so a refused begin leaves no record behind.
    if (refuse_begin) return std::unexpected("refused");
    for (auto& stored : records_) {
      if (same(stored, record)) {
        if (stored.state == FactState::response_received && stored.http_status == 401) {
          // Overwrites in place, so a re-send after a 401 leaves one record for the reference, not
          // two.
          stored = std::move(record);
          return {};
        }
        return std::unexpected("request already dispatched; query its facts, do not replay");
      }
    }
    records_.push_back(std::move(record));
    return {};
  }
  std::expected<void, std::string> record_outcome(FactRecord record) override {
    std::lock_guard lock(mutex_);
    if (refuse_outcome) return std::unexpected("refused");
    // Logged before the search, so outcomes_ also holds an outcome that is refused below for want
    // of a dispatch. It is a copy because the record itself may be moved into its slot.
    outcomes_.push_back(record);
    for (auto& stored : records_) {
      if (same(stored, record)) {
        stored = std::move(record);
        return {};
      }
    }
    return std::unexpected("cannot record outcome before durable dispatch");
  }
  std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) override {
    std::lock_guard lock(mutex_);
    if (refuse_list) return std::unexpected("refused");
    std::vector<FactRecord> out;
    for (const auto& r : records_) {
      // An empty resource selects all of the principal's records here, while read_fact compares it
      // as it stands.
      if (r.principal == principal && (resource.empty() || r.resource == resource))
        out.push_back(r);
    }
    return out;
  }
  std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                      std::string_view request_ref) override {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.principal == principal && r.resource == resource && r.request_ref == request_ref)
        return r;
    }
    return std::nullopt;
  }

  std::expected<std::size_t, std::string> withdraw_claims(
      std::vector<FactRecord> records) override {
    std::lock_guard lock(mutex_);
    std::size_t withdrawn = 0;
    for (const FactRecord& claim : records) {
      // Only a background record that is still in the dispatched state goes; one that has its
      // outcome stays. With two claims, one of them already answered, the result is 1.
      withdrawn += std::erase_if(records_, [&](const FactRecord& stored) {
        return same(stored, claim) && stored.kind == "background" &&
               stored.state == FactState::dispatched && same_dispatch_identity(stored, claim);
      });
    }
    return withdrawn;
  }

  std::vector<FactRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Every record_outcome call, in order.
  std::vector<FactRecord> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  // Skips both the duplicate check and the refusal flags, so a test can seed a record in whatever
  // state it needs.
  void add(FactRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  // Atomic because a test may flip a flag while a call on another thread is using the journal.
  std::atomic<bool> refuse_begin = false;
  std::atomic<bool> refuse_outcome = false;
  std::atomic<bool> refuse_list = false;

 private:
  // These three fields are the key of a record. State and status take no part, which is how an
  // outcome finds the dispatch it replaces.
  static bool same(const FactRecord& a, const FactRecord& b) {
    return a.principal == b.principal && a.resource == b.resource && a.request_ref == b.request_ref;
  }
  std::mutex mutex_;
  std::vector<FactRecord> records_;
  std::vector<FactRecord> outcomes_;
};

// The provider fake lives with the other test servers.
using kiv::testing::ProviderFake;
using kiv::testing::RecordedRequest;
using kiv::testing::ScriptedAnswer;

}  // namespace kiv::ai::testing
