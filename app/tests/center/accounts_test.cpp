/*
 * Exercises the mail-center account list, which is kept as one JSON array under the setting
 * "mail-center:accounts". Tests seed it through store_list or as raw JSON, then read it back with
 * center_load_accounts, center_find_account and center_verify_account, or with
 * load_center_accounts on a store guard the test holds itself. The later tests block a connection,
 * which flags its accounts, removes their cached data and waits for the center lock. The functions
 * that take the state lock the store themselves, so a test lets go of its own guard before calling
 * one.
 */
#include "app/center/accounts.h"

#include <gtest/gtest.h>

#include "app/center/transport.h"
#include "app/tests/center/center_harness.h"

namespace kiv::center {
namespace {

using testing::CenterStateTest;

// Origin, subject and name are fixed, so two accounts on one connection differ only in id and
// email. Both flags start false; tests that need a disabled or blocked account set them
// afterwards.
Account center_account(std::string id, std::string connection, std::string email) {
  return Account{std::move(id),
                 std::move(connection),
                 "https://mail.kiv.example",
                 "sub-1",
                 std::move(email),
                 "Name",
                 false,
                 false};
}

class CenterAccounts : public CenterStateTest {
 protected:
  void store_list(const std::vector<Account>& accounts) {
    // A fatal assertion leaves only this helper, so after a failed write the calling test still
    // goes on.
    ASSERT_TRUE(center_store_accounts(state(), accounts));
  }
};

TEST_F(CenterAccounts, MissingListIsEmpty) {
  EXPECT_TRUE(center_load_accounts(state()).value().empty());
  auto guard = state().store.lock();
  EXPECT_TRUE(load_center_accounts(**guard).value().empty());
  // center_find_account takes the store lock itself, so the guard has to be gone first.
  guard.reset();
  EXPECT_EQ(center_find_account(state(), "a").error(), center_error(CenterCode::not_found));
}

TEST_F(CenterAccounts, ReadingTheStoredList) {
  put_setting("mail-center:accounts",
              R"([{"id":"a","connectionId":"c","origin":"o","subject":"s","email":"a@x",)"
              R"("displayName":"","extra":1},)"
              R"({"id":"b","connectionId":"c","origin":"o","subject":"s","email":"b@x",)"
              R"("displayName":"B","blocked":true,"disabled":false}])");
  auto accounts = center_load_accounts(state()).value();
  ASSERT_EQ(accounts.size(), 2u);
  // The first entry has neither flag in the JSON, so both default to false instead of failing the
  // read.
  EXPECT_FALSE(accounts[0].blocked);
  EXPECT_FALSE(accounts[0].disabled);
  EXPECT_TRUE(accounts[1].blocked);
  // Unknown keys go at the next write; every key is written, in order.
  store_list(accounts);
  EXPECT_EQ(setting("mail-center:accounts").value(),
            R"([{"id":"a","connectionId":"c","origin":"o","subject":"s","email":"a@x",)"
            R"("displayName":"","blocked":false,"disabled":false},)"
            R"({"id":"b","connectionId":"c","origin":"o","subject":"s","email":"b@x",)"
            R"("displayName":"B","blocked":true,"disabled":false}])");

  // The six text fields are required, unlike the two flags. The state-level reader reduces the
  // failure to a storage code, while load_center_accounts keeps the text that names the field.
  for (std::string_view field :
       {"id", "connectionId", "origin", "subject", "email", "displayName"}) {
    // Parsed afresh for each field, so exactly one is missing at a time.
    json::Value one = json::Value::parse(R"({"id":"a","connectionId":"c","origin":"o",)"
                                         R"("subject":"s","email":"a@x","displayName":""})");
    one.erase(std::string(field));
    put_setting("mail-center:accounts", json::write_ordered(json::Value::array({one})));
    EXPECT_EQ(center_load_accounts(state()).error(), center_error(CenterCode::storage)) << field;
    auto guard = state().store.lock();
    auto reader = load_center_accounts(**guard);
    ASSERT_FALSE(reader) << field;
    EXPECT_NE(reader.error().find("missing field `" + std::string(field) + "`"), std::string::npos)
        << reader.error();
  }
}

TEST_F(CenterAccounts, FindAndVerify) {
  Account a = center_account("acc-a", "c1", "a@x");
  Account d = center_account("acc-d", "c1", "d@x");
  d.disabled = true;
  store_list({a, d});
  EXPECT_EQ(center_find_account(state(), "acc-a").value(), a);
  // Ids are compared exactly, including case.
  EXPECT_EQ(center_find_account(state(), "ACC-A").error(), center_error(CenterCode::not_found));
  EXPECT_EQ(center_find_account(state(), "acc-d").value(), d);
  {
    auto guard = state().store.lock();
    auto active = load_center_accounts(**guard).value();
    // Two accounts are stored but one comes back: this reader leaves out the disabled one, which
    // center_find_account still returns.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, "acc-a");
  }
  EXPECT_TRUE(center_verify_account(state(), a));
  // The snapshot equals the stored entry, yet a disabled account fails with auth_required, not
  // not_found.
  EXPECT_EQ(center_verify_account(state(), d).error(), center_error(CenterCode::auth_required));

  // A rename keeps the snapshot usable; another connection does not.
  Account renamed = a;
  renamed.displayName = "New";
  store_list({renamed, d});
  EXPECT_TRUE(center_verify_account(state(), a));
  // Each change starts from a fresh copy of a, so any one of these differences is enough to refuse
  // the old snapshot. The email counts as changed even when only its case differs.
  for (auto change : std::vector<std::function<void(Account&)>>{
           [](Account& x) { x.connectionId = "c2"; }, [](Account& x) { x.subject = "other"; },
           [](Account& x) { x.email = "A@x"; }, [](Account& x) { x.origin = "https://o"; },
           [](Account& x) { x.blocked = true; }}) {
    Account stored = a;
    change(stored);
    store_list({stored, d});
    EXPECT_EQ(center_verify_account(state(), a).error(), center_error(CenterCode::auth_required));
  }
  // An account that has left the list altogether is not_found, which callers can tell from a
  // changed one.
  store_list({d});
  EXPECT_EQ(center_verify_account(state(), a).error(), center_error(CenterCode::not_found));
}

TEST_F(CenterAccounts, BlockingAConnection) {
  // The ids are prefixes of one another on purpose: "ac" begins "acc", and "acc" begins "acc-2",
  // so a loose key match would delete too much or too little.
  Account a = center_account("acc", "c1", "a@x");
  Account b = center_account("acc-2", "c1", "b@x");
  Account other = center_account("ac", "c2", "o@x");
  store_list({a, b, other});
  for (const auto& id : {"acc", "acc-2", "ac"}) {
    put_setting("mail-center:data:" + std::string(id) + ":cache:k", "{}");
    put_setting("mail-center:data:" + std::string(id) + ":drafts", "[]");
  }
  // A connection no account uses: the list is written unchanged.
  Account stranger = center_account("x", "c9", "x@x");
  const auto before = setting("mail-center:accounts");
  ASSERT_TRUE(run(center_block_connection_accounts(state(), center_, stranger)));
  EXPECT_EQ(setting("mail-center:accounts"), before);
  // One list plus two data keys for each of three accounts makes seven, so nothing was deleted.
  EXPECT_EQ(settings().size(), 7u);

  // Only a is passed, but b shares connection "c1" and is blocked with it.
  ASSERT_TRUE(run(center_block_connection_accounts(state(), center_, a)));
  auto accounts = center_load_accounts(state()).value();
  EXPECT_TRUE(accounts[0].blocked);
  EXPECT_TRUE(accounts[1].blocked);
  EXPECT_FALSE(accounts[2].blocked);
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings()) keys.push_back(key);
  // "ac" begins "acc", but its keys stay: the prefix ends with ":".
  EXPECT_EQ(keys, (std::vector<std::string>{"mail-center:accounts", "mail-center:data:ac:cache:k",
                                            "mail-center:data:ac:drafts"}));
}

// The lock is waited for without a worker: with one worker, a second task
// still runs while the first waits.
TEST_F(CenterAccounts, BlockingWaitsForTheCenterLockWithoutAWorker) {
  platform::AsyncRuntime one(platform::AsyncRuntime::Options{.workers = 1});
  Account a = center_account("acc", "c1", "a@x");
  store_list({a});
  // The test holds the center lock itself, so the blocking call has to wait until holder is reset.
  auto holder = app::sync::testing::run_task(one, center_.center_lock.acquire());
  ASSERT_TRUE(holder);
  app::sync::testing::Started<std::expected<void, app::AppError>> blocking(
      one, center_block_connection_accounts(state(), center_, a));
  EXPECT_FALSE(blocking.ready_within(std::chrono::milliseconds(100)));
  auto other = app::sync::testing::run_task(
      one, []() -> platform::Task<int> { co_return 7; }(), std::chrono::seconds(5));
  // If the only worker were stuck in the wait, this task would time out and value_or would give 0.
  EXPECT_EQ(other.value_or(0), 7);
  // Nothing may be written before the lock is held.
  EXPECT_FALSE(center_load_accounts(state()).value()[0].blocked);
  // Must come before get, which would otherwise wait its ten seconds for a lock this test still
  // holds.
  holder.reset();
  auto done = blocking.get(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(center_load_accounts(state()).value()[0].blocked);
  one.shutdown();
}

TEST_F(CenterAccounts, PoisonedStoreLockIsStorage) {
  // Stored before the poisoning, because afterwards writes fail as well. The account exists, so a
  // storage error cannot be mistaken for not_found.
  store_list({center_account("a", "c", "a@x")});
  state().store.poison();
  const app::AppError storage = center_error(CenterCode::storage);
  EXPECT_EQ(center_load_accounts(state()).error(), storage);
  EXPECT_EQ(center_find_account(state(), "a").error(), storage);
  EXPECT_EQ(center_store_accounts(state(), {}).error(), storage);
  EXPECT_EQ(center_delete_account_data(state(), "a").error(), storage);
  EXPECT_EQ(run(center_block_connection_accounts(state(), center_, center_account("a", "c", "a@x")))
                .error(),
            storage);
}

}  // namespace
}  // namespace kiv::center
