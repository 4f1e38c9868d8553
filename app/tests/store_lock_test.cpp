// The store lock: serialised use of the main connection, and a lock that
// stays poisoned once a thread failed while holding it.
#include "app/store_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

// An in-memory database lives only as long as its connection, so the migrated store is moved out
// to the caller.
store::MailStore memory_store() {
  auto store = store::open_main_store(":memory:");
  EXPECT_TRUE(store);
  EXPECT_TRUE(store::migrate_store(*store));
  return std::move(*store);
}

TEST(StoreLock, SerialisesTheConnection) {
  StoreLock lock(memory_store());
  {
    // The scope releases the guard before the threads start. Held any longer, it would block them
    // and the joins below.
    auto guard = lock_store(lock);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::store_put_setting(**guard, "n", "0"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lock] {
      for (int i = 0; i < 50; ++i) {
        // The read and the write happen under one guard. If two threads could interleave here,
        // increments would be lost and the total would fall short of 4 * 50 = 200.
        auto guard = lock_store(lock);
        ASSERT_TRUE(guard);
        auto n = std::stoi(store::store_get_setting(**guard, "n")->value());
        ASSERT_TRUE(store::store_put_setting(**guard, "n", std::to_string(n + 1)));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto guard = lock_store_for_command(lock);
  ASSERT_TRUE(guard);
  EXPECT_EQ(store::store_get_setting(**guard, "n")->value(), "200");
  EXPECT_FALSE(lock.poisoned());
}

TEST(StoreLock, FailureWhileHoldingItPoisonsItForGood) {
  StoreLock lock(memory_store());
  std::thread failing([&lock] {
    // The exception unwinds through the guard, which is what poisons the lock. It is caught inside
    // the thread because one that escaped would terminate the program.
    try {
      auto guard = lock_store(lock);
      throw std::runtime_error("failed in the middle of a change");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  EXPECT_TRUE(lock.poisoned());
  // The second pass shows that a refusal does not clear the state. Both ways of locking refuse,
  // each with its own error type.
  for (int i = 0; i < 2; ++i) {
    auto busy = lock_store(lock);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), mail::MailError::internal("Storage busy"));
    auto command = lock_store_for_command(lock);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), AppError("INTERNAL", "storage lock"));
  }
  // A refused lock is released again: the path stays readable meanwhile.
  EXPECT_EQ(lock.path(), ":memory:");
}

}  // namespace
}  // namespace kiv::app
