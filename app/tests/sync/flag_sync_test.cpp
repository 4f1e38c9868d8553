/*
 * Tests two separate pieces of flag sync: reading the payload of a queued flag change, and the
 * lock that admits one holder per account. The reader gets a table of accepted and refused
 * payloads, then the output of the matching serializer. The lock is driven by coroutines that log
 * when they take and give up an account, so the order of the log shows who waited for whom.
 */
#include "app/sync/flag_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/tests/sync/run_task.h"

namespace kiv::app::sync {
namespace {

using namespace std::chrono_literals;

// The array form is positional, [uidValidity, flags, rawSha256], and needs exactly three elements,
// with null for no hash; the object form may also leave rawSha256 out. An unknown key passes
// inside flags but fails at the top level, as does a repeated uidValidity.
TEST(PendingFlagsReader, ReadsTheObjectAndArrayFormsStrictly) {
  struct Case {
    std::string_view payload;
    bool ok;
    mail::MessageFlags flags = {};
    std::optional<std::string> sha = {};
  };
  // uidValidity must fit 32 unsigned bits: 4294967295 is read, 4294967296 and -1 are refused.
  const Case cases[] = {
      {R"({"uidValidity":7,"flags":{"seen":true,"flagged":false,"deleted":false,"draft":true},"rawSha256":"ab"})",
       true,
       {.seen = true, .draft = true},
       "ab"},
      {R"( {"flags":[false,true,false,false],"uidValidity":0} )", true, {.flagged = true}},
      {R"({"uidValidity":1,"flags":{"seen":false,"flagged":false,"deleted":true,"draft":false,"x":1},"rawSha256":null})",
       true,
       {.deleted = true}},
      {R"([4294967295,[true,false,false,false],"cd"])", true, {.seen = true}, "cd"},
      {R"([1,[true,false,false,false],null])", true, {.seen = true}},
      {R"({"uidValidity":1,"flags":[true,false,false,false],"other":1})", false},
      {R"({"uidValidity":1,"uidValidity":2,"flags":[true,false,false,false]})", false},
      {R"({"uidValidity":4294967296,"flags":[true,false,false,false]})", false},
      {R"({"uidValidity":-1,"flags":[true,false,false,false]})", false},
      {R"({"flags":[true,false,false,false]})", false},
      {R"({"uidValidity":1})", false},
      {R"({"uidValidity":1,"flags":[true,false,false]})", false},
      {R"({"uidValidity":1,"flags":{"seen":true,"flagged":false,"deleted":false}})", false},
      {R"({"uidValidity":1,"flags":{"seen":1,"flagged":false,"deleted":false,"draft":false}})",
       false},
      {R"({"uidValidity":1,"flags":[true,false,false,false],"rawSha256":3})", false},
      {R"({"uidValidity":1,"flags":[true,false,false,false]} {})", false},
      {R"([1,[true,false,false,false]])", false},
      {R"([1,[true,false,false,false],null,4])", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    auto read = read_pending_flags(c.payload);
    ASSERT_EQ(read.has_value(), c.ok) << c.payload;
    if (!read) continue;
    EXPECT_EQ(read->flags, c.flags) << c.payload;
    EXPECT_EQ(read->raw_sha256, c.sha) << c.payload;
  }
  // The table does not compare uid_validity, so its value is checked here.
  auto round = read_pending_flags(store::serialize_pending_flags({9, {.seen = true}, "ff"}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->uid_validity, 9u);
}

// The strings come by value because the coroutine outlives the call; what the references name must
// live until it ends. A result of 1 means the lock was not obtained.
platform::Task<int> hold_for(FlagLockTable& table, std::string account,
                             std::chrono::milliseconds hold, std::vector<std::string>& order,
                             std::mutex& order_mutex, std::string name) {
  auto guard = co_await lock_account_flags(table, std::move(account));
  if (!guard) co_return 1;
  {
    // This scope ends before the sleep; holding the mutex across it would block the only worker
    // once another holder logs.
    std::lock_guard held(order_mutex);
    order.push_back(name + "+");
  }
  co_await platform::AsyncRuntime::sleep_for(hold);
  {
    std::lock_guard held(order_mutex);
    order.push_back(name + "-");
  }
  co_return 0;
}

TEST(FlagSyncLock, OneAccountAtATimeAndNoWorkerWaitsForIt) {
  // One worker: a waiter that parked its thread would stop everything.
  platform::AsyncRuntime runtime({.workers = 1});
  FlagLockTable table;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto recorded = [&] {
    std::lock_guard held(order_mutex);
    return order;
  };
  // The first holder has the lock before the others start, however slowly
  // the worker got to it; it keeps it long enough for a machine under load.
  testing::Started<int> first(runtime, hold_for(table, "a", 3s, order, order_mutex, "a1"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (recorded().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(recorded(), (std::vector<std::string>{"a1+"}));
  testing::Started<int> second(runtime, hold_for(table, "a", 10ms, order, order_mutex, "a2"));
  // b needs about 10 ms while a1 holds for 3 s, so b finishes with a2 still waiting.
  testing::Started<int> other(runtime, hold_for(table, "b", 10ms, order, order_mutex, "b"));
  ASSERT_EQ(other.get(), 0);
  ASSERT_EQ(first.get(), 0);
  ASSERT_EQ(second.get(), 0);
  // Another account's holder came and went while a's lock was held.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"a1+", "b+", "b-", "a1-", "a2+", "a2-"}));
  runtime.shutdown();
}

}  // namespace
}  // namespace kiv::app::sync
