// The new-mail notifier on a real store: titles, bodies, one notification
// and one "mail://new" per selected message, the strictness fallback, and
// nothing without a notification service.
#include "app/sync/new_mail_notify.h"

#include <gtest/gtest.h>

#include "app/tests/commands/store_state.h"
#include "app/tests/sync/run_task.h"

namespace kiv::app::sync {
namespace {

using ai::NotifyCandidate;
using ai::NotifyStrictness;

// Stands in for the app and keeps what the notifier does to it: events as pairs of name and
// payload, shown notifications inside the fake services. The lock covers the write in emit alone;
// the tests read events without it, after announce_to has waited for the task.
class NewMailHandle final : public AppHandle {
 public:
  explicit NewMailHandle(bool with_service) : with_service_(with_service) {}
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload.dump());
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  // A null result stands for a platform without a notification service. Otherwise the pointer
  // leads to a member, so the handle must outlive the task that uses it.
  shell::Notifier* notifier() override { return with_service_ ? &services : nullptr; }

  shell::FakeServices services;
  std::vector<std::pair<std::string, std::string>> events;

 private:
  bool with_service_;
  std::mutex mutex_;
};

// The account and candidates come by value so that they live in the coroutine frame, while state
// and app are pointers the caller must keep alive. The int is there because run_task hands its
// result over as a value and has no form for void.
platform::Task<int> announce_new_mail(AppState* state, AppHandle* app, std::string account,
                                      std::vector<NotifyCandidate> candidates) {
  co_await notify_new_mail(*state, *app, std::move(account), std::move(candidates));
  co_return 0;
}

// The preview is empty, no class is set and the sender is no contact, so a test's outcome hangs on
// the sender and subject it passes.
NotifyCandidate new_mail_from(std::string id, std::string from, std::string subject) {
  return {std::move(id), std::move(from), std::move(subject), "", std::nullopt, false};
}

// The base's accounts "a" and "b" are enabled IMAP accounts.
class NewMailNotify : public app::testing::StoreStateTest {
 protected:
  // A failed ASSERT here ends this helper but not the test that called it. It fails when the task
  // has not finished within ten seconds.
  void announce_to(NewMailHandle& app, std::vector<NotifyCandidate> candidates,
                   std::string account = "a") {
    ASSERT_TRUE(sync::testing::run_task(
        runtime_, announce_new_mail(&*state_, &app, std::move(account), std::move(candidates)),
        std::chrono::seconds(10)));
  }
};

using ShownPairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(NewMailNotify, TitlesBodiesAndOneEventPerMessage) {
  // Strictness "all" lets plain subjects through, so this test can look at the output alone.
  ASSERT_TRUE(state_->ai_hooks->set_notify_strictness(NotifyStrictness::all));
  NewMailHandle app(true);
  // The blank sender of m1 gives the default title, while m2 keeps the spaces around its address.
  // m2 and m3 share a sender and still get a notification each.
  announce_to(app, {new_mail_from("m1", "   ", "<b>A&B</b>?"),
                    new_mail_from("m2", " pal@example.test ", ""),
                    new_mail_from("m3", " pal@example.test ", "again")});
  // The body goes as it is: the notifier escapes it for markup servers.
  EXPECT_EQ(app.services.notifications, (ShownPairs{{"新邮件", "<b>A&B</b>?"},
                                                    {" pal@example.test ", ""},
                                                    {" pal@example.test ", "again"}}));
  // Payloads are stored as dumped JSON, hence the quotes inside each expected string.
  EXPECT_EQ(app.events,
            (ShownPairs{
                {"mail://new", R"("m1")"}, {"mail://new", R"("m2")"}, {"mail://new", R"("m3")"}}));
}

TEST_F(NewMailNotify, NothingWithoutAServiceAnEmptyListOrAnUnknownAccount) {
  ASSERT_TRUE(state_->ai_hooks->set_notify_strictness(NotifyStrictness::all));
  NewMailHandle without(false);
  // Without a service the event is held back too, although emit itself would work.
  announce_to(without, {new_mail_from("m1", "a@b.test", "hi")});
  EXPECT_TRUE(without.events.empty());

  NewMailHandle with(true);
  announce_to(with, {});
  announce_to(with, {new_mail_from("m1", "a@b.test", "hi")}, "gone");
  EXPECT_TRUE(with.services.notifications.empty());
  EXPECT_TRUE(with.events.empty());
}

TEST_F(NewMailNotify, SmartDecidesAndAFailedStrictnessReadFallsBackToSmart) {
  // The clean pass must run first, because nothing here undoes the poisoning.
  for (bool poisoned : {false, true}) {
    if (poisoned) state_->ai_hooks->poison_notify_strictness();
    NewMailHandle app(true);
    // Both messages come from the same stranger, so the question in the subject makes the
    // difference. One announced out of two tells "smart" apart from "all", which would pass both.
    announce_to(app, {new_mail_from("plain", "stranger@example.test", "hello"),
                      new_mail_from("question", "stranger@example.test", "are you coming?")});
    EXPECT_EQ(app.events, (ShownPairs{{"mail://new", R"("question")"}})) << poisoned;
    EXPECT_EQ(app.services.notifications.size(), 1u) << poisoned;
  }
}

// Tabs and the ideographic space U+3000 count as blank too. A sender with any other text is
// returned untrimmed, with its leading space.
TEST(NewMailTitle, BlankSendersGetTheDefault) {
  EXPECT_EQ(new_mail_title(""), "新邮件");
  EXPECT_EQ(new_mail_title(" \t "), "新邮件");
  EXPECT_EQ(new_mail_title("\u3000"), "新邮件");
  EXPECT_EQ(new_mail_title(" a@b.test"), " a@b.test");
}

}  // namespace
}  // namespace kiv::app::sync
