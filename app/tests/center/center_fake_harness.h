// The mail-center tests that talk to the fake mail center: an application
// state with its vault (center_harness.h), the fake on 127.0.0.1 as the
// mail-center origin, and a sign-in through the real commands' bodies.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/center/auth.h"
#include "app/tests/center/center_harness.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::center::testing {

inline constexpr const char* kFakeSubject = "subject-1";
inline constexpr const char* kFakeBoxA = "a@center.test";
inline constexpr const char* kFakeBoxB = "b@center.test";

class CenterFakeTest : public CenterStateTest {
 protected:
  void SetUp() override {
    CenterStateTest::SetUp();
    auto started = kiv::testing::MailCenterFake::start();
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    origin_.emplace(fake_->origin());
    fake_->set_mailboxes(kFakeSubject, {{kFakeBoxA, "Box A", true},
                                        {kFakeBoxB, "Box B", true},
                                        {"off@center.test", "Off", false}});
  }
  void TearDown() override {
    origin_.reset();
    fake_.reset();
    CenterStateTest::TearDown();
  }

  // A completed device sign-in of `subject`: the stored connection's id.
  std::string sign_in(const std::string& subject = kFakeSubject) {
    auto started = run(start_center_authorization(center_, blocking(), fake_->origin()));
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return {};
    EXPECT_TRUE(fake_->confirm((*started)["flow"].get<std::string>(), subject));
    auto done = run(exchange_center_authorization(center_, state(), (*started)["flow"]));
    EXPECT_TRUE(done) << done.error().display();
    if (!done) return {};
    EXPECT_EQ((*done)["status"], "authorized");
    return (*done)["connection"]["id"].get<std::string>();
  }

  // The requests below "/api/v1/mail/desktop" but the mailbox listings.
  std::vector<kiv::testing::CenterRecordedRequest> mailbox_requests() const {
    std::vector<kiv::testing::CenterRecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.path.starts_with("/api/v1/mail/desktop/") &&
          r.path != "/api/v1/mail/desktop/mailboxes") {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::optional<kiv::testing::MailCenterFake> fake_;
  std::optional<ScopedCenterOrigin> origin_;
};

// An application handle whose save dialog answers from a script and keeps
// the names it was offered; events are kept too.
class ScriptedDialogHandle : public app::AppHandle {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void ask_save_path(std::string suggested_name, SavePathAnswer answer) override {
    std::optional<std::filesystem::path> chosen;
    {
      std::lock_guard lock(mutex_);
      offered_.push_back(std::move(suggested_name));
      if (!answers_.empty()) {
        chosen = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    answer(std::move(chosen));
  }

  // The next dialog's answer; none is a cancel.
  void answer_next(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
  }
  std::vector<std::string> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  std::vector<std::pair<std::string, json::Value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<std::string> offered_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace kiv::center::testing
