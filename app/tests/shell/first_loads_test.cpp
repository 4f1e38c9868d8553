// The first loads without a web view: the arguments and picks the page
// makes, the data block's escaping, and the chain's answers and its end.
#include "app/shell/first_loads.h"

#include <gtest/gtest.h>

#include <map>

#include "app/json_text.h"

namespace kiv::shell {
namespace {

std::string text_of(const json::Value& v) { return app::write_json_value(v).value(); }

json::Value parsed(std::string_view text) { return app::read_json_value(text).value(); }

// The page's own forms of these arguments (ui/src/mail/api.ts), byte for byte.
TEST(FirstLoads, ArgumentsAreWrittenAsThePageWritesThem) {
  EXPECT_EQ(text_of(folder_list_args("acc-1")), R"({"accountId":"acc-1"})");
  EXPECT_EQ(text_of(first_page_args("acc-1", "acc-1:INBOX")),
            R"({"accountId":"acc-1","folderId":"acc-1:INBOX","offset":0,"limit":100})");
}

TEST(FirstLoads, PicksTheAccountAndInboxAsThePageDoes) {
  struct Case {
    std::string reply;
    std::optional<std::string> account;
  };
  const std::vector<Case> accounts = {
      {R"({"ok":true,"data":[{"id":"a","disabled":true},{"id":"b","disabled":false}]})", "b"},
      {R"({"ok":true,"data":[{"id":"a"},{"id":"b"}]})", "a"},
      {R"({"ok":true,"data":[{"id":"a","disabled":null},{"id":"b"}]})", "a"},
      {R"({"ok":true,"data":[{"id":"a","disabled":1},{"id":"b","disabled":0}]})", "b"},
      {R"({"ok":true,"data":[{"id":"a","disabled":true}]})", std::nullopt},
      {R"({"ok":true,"data":[]})", std::nullopt},
      {R"({"ok":false,"error":{"code":"STORAGE","message":"x"}})", std::nullopt},
  };
  for (const auto& c : accounts) {
    EXPECT_EQ(first_enabled_account(parsed(c.reply)), c.account) << c.reply;
  }
  const std::vector<Case> folders = {
      {R"({"ok":true,"data":[{"id":"s","specialUse":"sent"},{"id":"i","specialUse":"inbox"}]})",
       "i"},
      {R"({"ok":true,"data":[{"id":"x","specialUse":null},{"id":"y"}]})", "x"},
      {R"({"ok":true,"data":[]})", std::nullopt},
      {R"({"ok":false,"error":{"code":"NOT_FOUND","message":"x"}})", std::nullopt},
  };
  for (const auto& c : folders) EXPECT_EQ(inbox_of(parsed(c.reply)), c.account) << c.reply;
}

TEST(FirstLoads, NoTextInsideEndsTheBlock) {
  const std::string subject = R"(</script><script>alert(1)</script><!-- <b>)";
  json::Value reply = {{"ok", true}, {"data", json::Value::array({{{"subject", subject}}})}};
  const FirstLoad load{"mail_list", first_page_args("a", "f"), text_of(reply)};
  const std::string block = first_loads_block(std::span(&load, 1));
  const std::string open = R"(<script type="application/json" id="kiv-first-loads">)";
  ASSERT_TRUE(block.starts_with(open)) << block;
  ASSERT_TRUE(block.ends_with("</script>")) << block;
  const std::string inside = block.substr(open.size(), block.size() - open.size() - 9);
  EXPECT_EQ(inside.find('<'), std::string::npos) << inside;
  // What the page reads back is what the back end answered.
  const json::Value read = parsed(inside);
  ASSERT_TRUE(read.is_array() && read.size() == 1);
  EXPECT_EQ(read[0]["command"], "mail_list");
  EXPECT_EQ(read[0]["args"], first_page_args("a", "f"));
  EXPECT_EQ(read[0]["reply"]["data"][0]["subject"], subject);

  EXPECT_EQ(first_loads_block({}), "");
  EXPECT_EQ(with_first_loads("<html><body><div></div></body></html>", "<B>"),
            "<html><body><div></div><B></body></html>");
  EXPECT_EQ(with_first_loads("<p>", "<B>"), "<p><B>");
  EXPECT_EQ(with_first_loads("<p>", ""), "<p>");
}

// A back end scripted per command; answers are kept until the test gives them.
struct ScriptedBackEnd {
  struct Sent {
    std::string command;
    std::string args;
    FirstLoadAnswer answer;
  };
  std::vector<Sent> sent;
  SendFirstLoad sender() {
    return [this](std::string command, json::Value args, FirstLoadAnswer answer) {
      sent.push_back({std::move(command), text_of(args), std::move(answer)});
    };
  }
  void answer(std::size_t i, bool resolved, std::string text) {
    // Answering sends the next load, which may move the list.
    FirstLoadAnswer answer = std::move(sent.at(i).answer);
    answer(resolved, std::move(text));
  }
};

const std::string kAccounts = R"({"ok":true,"data":[{"id":"a","disabled":true},{"id":"b"}]})";
const std::string kFolders =
    R"({"ok":true,"data":[{"id":"b:Sent","specialUse":"sent"},{"id":"b:INBOX","specialUse":"inbox"}]})";
const std::string kPage = R"({"ok":true,"data":[{"id":"m1","subject":"hi"}]})";

std::vector<json::Value> block_loads(const std::string& block) {
  if (block.empty()) return {};
  const std::string open = R"(<script type="application/json" id="kiv-first-loads">)";
  auto read = parsed(block.substr(open.size(), block.size() - open.size() - 9));
  return {read.begin(), read.end()};
}

TEST(FirstLoads, RunsTheThreeLoadsInTurnAndCarriesTheirAnswersOnce) {
  ScriptedBackEnd back;
  auto chain = FirstLoads::start(back.sender());
  int ready = 0;
  chain->when_done([&] { ++ready; });
  ASSERT_EQ(back.sent.size(), 1u);
  EXPECT_EQ(back.sent[0].command, "account_list");
  EXPECT_EQ(back.sent[0].args, "{}");
  back.answer(0, true, kAccounts);
  ASSERT_EQ(back.sent.size(), 2u);
  EXPECT_EQ(back.sent[1].command, "folder_list");
  EXPECT_EQ(back.sent[1].args, R"({"accountId":"b"})");
  back.answer(1, true, kFolders);
  ASSERT_EQ(back.sent.size(), 3u);
  EXPECT_EQ(back.sent[2].command, "mail_list");
  EXPECT_EQ(back.sent[2].args, R"({"accountId":"b","folderId":"b:INBOX","offset":0,"limit":100})");
  EXPECT_EQ(ready, 0);
  back.answer(2, true, kPage);
  EXPECT_EQ(ready, 1);
  int late = 0;
  chain->when_done([&] { ++late; });
  EXPECT_EQ(late, 1);

  auto loads = block_loads(chain->take_block());
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_FALSE(loads[0].contains("args"));
  EXPECT_EQ(loads[0]["reply"], parsed(kAccounts));
  EXPECT_EQ(loads[1]["args"], parsed(R"({"accountId":"b"})"));
  EXPECT_EQ(loads[2]["reply"], parsed(kPage));
  EXPECT_EQ(chain->take_block(), "");
  EXPECT_EQ(chain->carried_commands(), "account_list folder_list mail_list");

  // The bridge hands on an empty object for a call without arguments.
  EXPECT_FALSE(chain->asked_again("mail_list", first_page_args("b", "b:Sent")));
  EXPECT_FALSE(chain->asked_again("folder_list", json::Value::object()));
  EXPECT_TRUE(chain->asked_again("account_list", json::Value::object()));
  EXPECT_FALSE(chain->asked_again("account_list", json::Value::object()));
  EXPECT_TRUE(chain->asked_again("mail_list", first_page_args("b", "b:INBOX")));
}

TEST(FirstLoads, OnlySuccessfulAnswersAndTheChainEndsAtTheFirstOther) {
  struct Case {
    std::string name;
    std::vector<std::pair<bool, std::string>> answers;
    std::vector<std::string> carried;
  };
  const std::vector<Case> cases = {
      {"account list refused", {{false, "boom"}}, {}},
      {"account list failed",
       {{true, R"({"ok":false,"error":{"code":"STORAGE","message":"x"}})"}},
       {}},
      {"no enabled account",
       {{true, R"({"ok":true,"data":[{"id":"a","disabled":true}]})"}},
       {"account_list"}},
      {"folders failed",
       {{true, kAccounts}, {true, R"({"ok":false,"error":{"code":"NOT_FOUND","message":"x"}})"}},
       {"account_list"}},
      {"no folders",
       {{true, kAccounts}, {true, R"({"ok":true,"data":[]})"}},
       {"account_list", "folder_list"}},
      {"page refused",
       {{true, kAccounts}, {true, kFolders}, {false, "gone"}},
       {"account_list", "folder_list"}},
      {"page not JSON",
       {{true, kAccounts}, {true, kFolders}, {true, "{"}},
       {"account_list", "folder_list"}},
  };
  for (const auto& c : cases) {
    ScriptedBackEnd back;
    auto chain = FirstLoads::start(back.sender());
    bool ready = false;
    chain->when_done([&] { ready = true; });
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      ASSERT_EQ(back.sent.size(), i + 1) << c.name;
      back.answer(i, c.answers[i].first, c.answers[i].second);
    }
    EXPECT_EQ(back.sent.size(), c.answers.size()) << c.name;
    EXPECT_TRUE(ready) << c.name;
    std::vector<std::string> carried;
    for (const auto& load : block_loads(chain->take_block())) carried.push_back(load["command"]);
    EXPECT_EQ(carried, c.carried) << c.name;
  }
}

// The document that went out before the chain ended (its bound passed)
// carried nothing, and what the chain brings later is dropped.
TEST(FirstLoads, ABlockTakenBeforeTheEndIsEmptyForGood) {
  ScriptedBackEnd back;
  auto chain = FirstLoads::start(back.sender());
  back.answer(0, true, kAccounts);
  EXPECT_EQ(chain->take_block(), "");
  bool ready = false;
  chain->when_done([&] { ready = true; });
  back.answer(1, true, kFolders);
  EXPECT_TRUE(ready);
  EXPECT_EQ(back.sent.size(), 2u);
  EXPECT_EQ(chain->take_block(), "");
}

}  // namespace
}  // namespace kiv::shell
