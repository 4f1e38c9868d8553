// The vendor-account suites' parts: a credential store in memory, a clock
// the test turns, standard error captured, and the hooks object over the
// account fake.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "mail-ai/backend/ai_backend.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::ai::testing {

// A credential store in a map. The port declares its writes const, hence the mutable members; one
// mutex guards entries, counter and failure switch, so a test may look in while the client works.
class MemorySecrets final : public SecretPort {
 public:
  std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const override {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(account));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> set(std::string_view account,
                                       std::string_view secret) const override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check: a refused write raises sets() too, but leaves the old
    // entry as it was.
    ++sets_;
    if (fail_sets_) return std::unexpected(std::string("vault locked"));
    entries_[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view account) const override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(account));
    return {};
  }
  // Stores directly, uncounted and unaffected by fail_sets(), so a test can prepare any text.
  void put(const std::string& account, const std::string& value) {
    std::lock_guard lock(mutex_);
    entries_[account] = value;
  }
  std::optional<std::string> value(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(account);
    return found == entries_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  int sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  void fail_sets(bool fail) {
    std::lock_guard lock(mutex_);
    fail_sets_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> entries_;
  mutable int sets_ = 0;
  bool fail_sets_ = false;
};

// Time stands still until a test or a pause turns it; the atomic lets other threads read it
// meanwhile.
class TurnedClock final : public Clock {
 public:
  std::uint64_t now() const override { return now_.load(); }
  void set(std::uint64_t t) { now_ = t; }
  void advance(std::uint64_t by) { now_ += by; }

 private:
  std::atomic<std::uint64_t> now_{1'700'000'000};
};

// Standard error of the whole process, into a file, for one scope.
class CapturedStderr {
 public:
  // Flushes first, so that earlier buffered text still goes to the real stderr, and keeps a
  // duplicate of that descriptor for restore(). The temporary file loses its name at once and is
  // read back through fd_.
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/kiv-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading: what is written to stderr afterwards is not caught. A second
  // call rewinds and returns the same text.
  std::string text() {
    restore();
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // Makes the destructor harmless after text() has already restored.
    if (saved_ < 0) return;
    // Must come before the descriptor is switched back, or buffered text would land on the real
    // stderr and be missing from the capture.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int fd_ = -1;
};

// Replaces a real wait: it notes the duration, turns the clock and finishes at once. The shared
// pointers are taken by value so that the coroutine keeps them alive.
inline platform::Task<void> account_instant_pause(
    std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> pauses,
    std::shared_ptr<std::mutex> mutex, std::shared_ptr<TurnedClock> clock,
    std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(*mutex);
    pauses->push_back(d);
  }
  // Rounds up to whole seconds, so the clock never falls short of the pause: 1500 ms turns it by
  // 2, and 1 ms by 1.
  clock->advance(static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(d).count()));
  co_return;
}

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kiv::testing::MailCenterFake::start();
    // Returns from SetUp on failure, before the missing server is moved from.
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    fake_->account().add_user({"u-1", "ann@example.test",
                               json::Value{{"display_name", "Ann"},
                                           {"email", "ann@example.test"},
                                           {"email_bound", "true"},
                                           {"portal_url", "https://portal.example.test/x"}}});
    // Comes after the fake has started, because the back end is built with its origin.
    hooks_ = make_hooks();
  }

  // Each call builds a new back end over the same fake, store and clock, so a second one finds the
  // session the first saved.
  std::shared_ptr<AiBackend> make_hooks() {
    platform::HttpClientOptions options;
    options.https_only = false;
    auto retrying =
        AiHttpTransport::create(runtime_, {}, {std::chrono::milliseconds(1), 3}, options);
    auto single = AiHttpTransport::create(runtime_, {}, {std::chrono::milliseconds(1), 1}, options);
    EXPECT_TRUE(retrying && single);
    AiBackendOptions o;
    o.client = AccountClient{fake_->origin(), *retrying, clock_, secrets_};
    o.single_attempt = *single;
    o.runtime = &runtime_;
    o.allow_loopback_http = true;
    auto hooks = AiBackend::create(std::move(o));
    // A fixed host name keeps results independent of the machine.
    hooks->state()->hostname = [] { return std::optional<std::string>("test-host"); };
    return hooks;
  }

  // A session the fake knows, in memory and stored.
  StoredSession sign_in_directly() {
    auto [access, refresh] = fake_->account().issue_tokens("u-1");
    // The user id is left empty, so a test can watch it being filled in from the service.
    StoredSession s{access, refresh, "device-9", "", "ann@example.test"};
    EXPECT_TRUE(save_stored_session(hooks_->state()->client, s));
    hooks_->state()->set_session(s);
    return s;
  }

  // The key holding this origin's session in the store.
  std::string entry() const { return stored_session_account(fake_->origin()); }

  // Declared first and so destroyed last: the back end below keeps a pointer to it.
  platform::AsyncRuntime runtime_;
  std::optional<kiv::testing::MailCenterFake> fake_;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<TurnedClock> clock_ = std::make_shared<TurnedClock>();
  std::shared_ptr<AiBackend> hooks_;
};

}  // namespace kiv::ai::testing
