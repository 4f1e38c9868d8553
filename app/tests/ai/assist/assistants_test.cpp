// The assistant commands in process: a poisoned store lock answers each
// command's own text, and the unsubscribe "To" table for shapes that a
// server would not take as they are.
#include <gtest/gtest.h>

#include "app/ai/assist/cleanup.h"
#include "app/ai/assist/phish.h"
#include "app/ai/assist/unsubscribe.h"
#include "app/tests/commands/store_state.h"

namespace kiv::app {
namespace {

class AssistantCommands : public testing::StoreStateTest {
 protected:
  // Stores one raw message in the inbox of account "a". The folder insert is repeated on each call
  // and ignored on conflict, and ++uid_ gives every row its own uid. Both arguments are pasted
  // into the SQL text, so neither may contain a single quote.
  void add_raw(const std::string& id, const std::string& raw) {
    exec(
        "INSERT INTO folders (id, account_id, name, path) VALUES ('a:INBOX','a','INBOX','INBOX') "
        "ON CONFLICT DO NOTHING;"
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, raw) VALUES ('" +
        id + "','a','a:INBOX'," + std::to_string(++uid_) + ",'s','f@x.test', CAST('" + raw +
        "' AS BLOB))");
  }
  int uid_ = 0;
};

TEST_F(AssistantCommands, PoisonedStoreLock) {
  // The ids used below name no rows: each error has to come from the failed lock, before any
  // lookup.
  state_->store.poison();
  const AppError storage("INTERNAL", "storage lock");
  const AppError busy("INTERNAL", "内部存储忙，请重试");
  // Phishing score is the one command here that answers with the other lock text.
  EXPECT_EQ(commands::ai_phish_score(*state_, "m").error(), storage);
  EXPECT_EQ(commands::ai_unsubscribe_info(*state_, "m").error(), busy);
  EXPECT_EQ(commands::ai_unsubscribe_needs_draft(*state_, "m").error(), busy);
  EXPECT_EQ(commands::ai_cleanup_candidates(*state_, "f").error(), busy);
  EXPECT_EQ(commands::ai_cleanup_execute(*state_, "f", {"a@x.test"}).error(), busy);
  // The argument checks come before the lock.
  EXPECT_EQ(commands::ai_cleanup_execute(*state_, "f", {}).error(),
            AppError("INVALID_ARGUMENT", "未选择任何分组"));
}

TEST_F(AssistantCommands, NeedsDraftToTable) {
  struct Case {
    const char* name;
    const char* to;  // nullptr: no "To" header
    bool want;
  };
  const Case cases[] = {
      {"one named address", "Ann <ann@x.test>", true},
      {"a bare address", "ann@x.test", true},
      {"the first group with members", "empty:; , team: bo@x.test;", true},
      {"only an empty group", "undisclosed-recipients:;", false},
      {"no To header", nullptr, false},
      {"an empty To header", "", false},
  };
  for (const auto& c : cases) {
    // uid_ + 1 is the number add_raw is about to assign, so the first case becomes "m-1" with uid
    // 1.
    const std::string id = std::string("m-") + std::to_string(uid_ + 1);
    std::string raw = "From: f@x.test\r\n";
    // A null pointer leaves the header out, while "" still writes an empty "To: " line; the two
    // are separate cases.
    if (c.to) raw += std::string("To: ") + c.to + "\r\n";
    raw += "Subject: s\r\n\r\nbody\r\n";
    add_raw(id, raw);
    auto answer = commands::ai_unsubscribe_needs_draft(*state_, id);
    // "No draft needed" is a successful answer holding false, so success is checked before the
    // value.
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer.data(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kiv::app
