// The first loads without a web view: the arguments and picks the page
// makes, the data block's escaping, and the chain's answers and its end.
#include "app/shell/first_loads.h"

#include <gtest/gtest.h>

#include <map>

#include "app/json_text.h"

namespace kiv::shell {
namespace {

// A write that fails throws at value(), so the test fails there instead of comparing an empty
// text.
std::string text_of(const json::Value& v) { return app::write_json_value(v).value(); }

// Text that is not JSON throws at value(), so use it only for replies that must parse.
json::Value parsed(std::string_view text) { return app::read_json_value(text).value(); }

// The page's own forms of these arguments (ui/src/mail/api.ts), byte for byte.
TEST(FirstLoads, ArgumentsAreWrittenAsThePageWritesThem) {
  // The comparison is of text, not of parsed values, so key order, spacing and the bare numbers 0
  // and 100 all count.
  EXPECT_EQ(text_of(folder_list_args("acc-1")), R"({"accountId":"acc-1"})");
  EXPECT_EQ(text_of(first_page_args("acc-1", "acc-1:INBOX")),
            R"({"accountId":"acc-1","folderId":"acc-1:INBOX","offset":0,"limit":100})");
}

TEST(FirstLoads, PicksTheAccountAndInboxAsThePageDoes) {
  // One reply and the id expected from it, with nullopt for no pick. The folder table below uses
  // the same type, and there `account` holds a folder id.
  struct Case {
    std::string reply;
    std::optional<std::string> account;
  };
  // What counts is whether `disabled` is truthy, not whether it is the boolean true: 1 passes over
  // "a", while 0, null and a missing key leave an account usable. A failed reply gives no pick,
  // just like an empty list.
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
  // The inbox role beats position, so "i" is taken from second place. Without any inbox the first
  // folder is the fallback, here "x".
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
  // The subject holds the texts that matter to an HTML parser inside a script element: its end
  // tag, another start tag and a comment opener.
  const std::string subject = R"(</script><script>alert(1)</script><!-- <b>)";
  json::Value reply = {{"ok", true}, {"data", json::Value::array({{{"subject", subject}}})}};
  const FirstLoad load{"mail_list", first_page_args("a", "f"), text_of(reply)};
  const std::string block = first_loads_block(std::span(&load, 1));
  const std::string open = R"(<script type="application/json" id="kiv-first-loads">)";
  ASSERT_TRUE(block.starts_with(open)) << block;
  ASSERT_TRUE(block.ends_with("</script>")) << block;
  // The 9 is the length of "</script>", so this leaves just the JSON between the two tags.
  const std::string inside = block.substr(open.size(), block.size() - open.size() - 9);
  // Asking for no '<' at all is stricter than looking for the end tag: without that character no
  // tag or comment can begin inside the block.
  EXPECT_EQ(inside.find('<'), std::string::npos) << inside;
  // What the page reads back is what the back end answered.
  const json::Value read = parsed(inside);
  ASSERT_TRUE(read.is_array() && read.size() == 1);
  EXPECT_EQ(read[0]["command"], "mail_list");
  EXPECT_EQ(read[0]["args"], first_page_args("a", "f"));
  // The subject comes back unchanged, so the escaping has to be one that a JSON parser undoes by
  // itself.
  EXPECT_EQ(read[0]["reply"]["data"][0]["subject"], subject);

  // No loads give no text at all, not a script element around an empty array. The last check below
  // relies on the same convention: an empty block leaves the document as it was.
  EXPECT_EQ(first_loads_block({}), "");
  // The block goes in directly before the closing body tag. A document without that tag gets it
  // appended at its end.
  EXPECT_EQ(with_first_loads("<html><body><div></div></body></html>", "<B>"),
            "<html><body><div></div><B></body></html>");
  EXPECT_EQ(with_first_loads("<p>", "<B>"), "<p><B>");
  EXPECT_EQ(with_first_loads("<p>", ""), "<p>");
}

// A back end scripted per command; answers are kept until the test gives them.
struct ScriptedBackEnd {
  // One load as it was handed over. The arguments are kept as text so that a test can compare them
  // whole, and an empty `answer` marks a load already answered.
  struct Sent {
    std::string command;
    std::string args;
    FirstLoadAnswer answer;
  };
  // Answered loads stay in the list, so its size counts each load sent so far and indexes follow
  // the order of sending.
  std::vector<Sent> sent;
  // The returned function captures `this`, so the back end must stay in place for as long as the
  // chain may send. The tests declare it before the chain for that reason.
  SendFirstLoad sender() {
    return [this](std::string command, json::Value args, FirstLoadAnswer answer) {
      sent.push_back({std::move(command), text_of(args), std::move(answer)});
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& s : sent) names.push_back(s.command);
    return names;
  }
  // Answers the first load of `command` not answered yet.
  void answer(std::string_view command, bool resolved, std::string text) {
    // The oldest waiting load of the command is answered first, and those already answered are
    // skipped.
    for (auto& s : sent) {
      if (s.command != command || !s.answer) continue;
      // Answering sends the next load, which may move the list.
      FirstLoadAnswer answer = std::move(s.answer);
      // A moved-from callable may still test as set, so it is cleared by hand. This has to happen
      // before the call, because a push to `sent` during it can leave `s` dangling.
      s.answer = nullptr;
      answer(resolved, std::move(text));
      // The loop must not go on after the call, since its iterators may be invalid by then.
      return;
    }
    ADD_FAILURE() << "no load of " << command << " waits for its answer";
  }
};

// The first account is disabled, so later arguments must name "b". A chain that simply took the
// first entry would be noticed.
const std::string kAccounts = R"({"ok":true,"data":[{"id":"a","disabled":true},{"id":"b"}]})";
// The inbox stands second, so "b:INBOX" can come only from the role and not from the position.
const std::string kFolders =
    R"({"ok":true,"data":[{"id":"b:Sent","specialUse":"sent"},{"id":"b:INBOX","specialUse":"inbox"}]})";
const std::string kPage = R"({"ok":true,"data":[{"id":"m1","subject":"hi"}]})";
const std::string kCenter = R"({"ok":true,"data":{"accounts":[]}})";

std::vector<json::Value> block_loads(const std::string& block) {
  // The guard is needed: on an empty text, substr with a start past the end would throw.
  if (block.empty()) return {};
  const std::string open = R"(<script type="application/json" id="kiv-first-loads">)";
  auto read = parsed(block.substr(open.size(), block.size() - open.size() - 9));
  return {read.begin(), read.end()};
}

TEST(FirstLoads, RunsTheThreeLoadsInTurnBesideTheCentersAndCarriesTheirAnswersOnce) {
  ScriptedBackEnd back;
  // Both loads that need no earlier answer are sent before start returns, so they can be checked
  // without any waiting.
  auto chain = FirstLoads::start(back.sender());
  int ready = 0;
  chain->when_done([&] { ++ready; });
  ASSERT_EQ(back.commands(), (std::vector<std::string>{"account_list", "center_accounts"}));
  EXPECT_EQ(back.sent[0].args, "{}");
  EXPECT_EQ(back.sent[1].args, "{}");
  back.answer("account_list", true, kAccounts);
  // The next load is sent from within the answer's call, so it is already in the list here.
  ASSERT_EQ(back.sent.size(), 3u);
  EXPECT_EQ(back.sent[2].command, "folder_list");
  EXPECT_EQ(back.sent[2].args, R"({"accountId":"b"})");
  // The center's answer may come at any point of the chain.
  back.answer("center_accounts", true, kCenter);
  back.answer("folder_list", true, kFolders);
  ASSERT_EQ(back.sent.size(), 4u);
  EXPECT_EQ(back.sent[3].command, "mail_list");
  EXPECT_EQ(back.sent[3].args, R"({"accountId":"b","folderId":"b:INBOX","offset":0,"limit":100})");
  // The center has answered by now, but the page's load is still out, so the end is not yet
  // reported.
  EXPECT_EQ(ready, 0);
  back.answer("mail_list", true, kPage);
  EXPECT_EQ(ready, 1);
  // A callback registered after the end runs at once, inside when_done, instead of being lost.
  int late = 0;
  chain->when_done([&] { ++late; });
  EXPECT_EQ(late, 1);

  auto loads = block_loads(chain->take_block());
  ASSERT_EQ(loads.size(), 4u);
  // A load sent with an empty object is carried without an `args` key. The order is the chain's
  // with the center last, although the center answered second.
  EXPECT_FALSE(loads[0].contains("args"));
  EXPECT_EQ(loads[0]["reply"], parsed(kAccounts));
  EXPECT_EQ(loads[1]["args"], parsed(R"({"accountId":"b"})"));
  EXPECT_EQ(loads[2]["reply"], parsed(kPage));
  EXPECT_FALSE(loads[3].contains("args"));
  EXPECT_EQ(loads[3]["reply"], parsed(kCenter));
  // Taking the block hands the answers out once. The list of carried commands survives it, as the
  // next check shows.
  EXPECT_EQ(chain->take_block(), "");
  EXPECT_EQ(chain->carried_commands(), "account_list folder_list mail_list center_accounts");

  // The bridge hands on an empty object for a call without arguments.
  EXPECT_FALSE(chain->asked_again("mail_list", first_page_args("b", "b:Sent")));
  EXPECT_FALSE(chain->asked_again("folder_list", json::Value::object()));
  // Each carried load is matched once, so the same question a second time gives false.
  EXPECT_TRUE(chain->asked_again("account_list", json::Value::object()));
  EXPECT_FALSE(chain->asked_again("account_list", json::Value::object()));
  // The earlier question for "b:Sent" had other arguments, so it did not use up this entry.
  EXPECT_TRUE(chain->asked_again("mail_list", first_page_args("b", "b:INBOX")));
  EXPECT_TRUE(chain->asked_again("center_accounts", json::Value::object()));
}

TEST(FirstLoads, OnlySuccessfulAnswersAndTheChainEndsAtTheFirstOther) {
  struct Case {
    std::string name;
    std::vector<std::pair<bool, std::string>> answers;  // the account list's chain in turn
    // The center's command is left out here, because the loop adds it where its answer succeeded.
    std::vector<std::string> carried;
  };
  // A load is carried only if it resolved, parsed and says ok. A carried answer can still end the
  // chain: with no enabled account or no folders there is no id for the next load.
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
  // Answer i of a case belongs to command i, and at() throws if a case lists more than three.
  const std::vector<std::string> chain_commands = {"account_list", "folder_list", "mail_list"};
  for (const auto& c : cases) {
    // The center answered first, last, or failed: the chain's end and its
    // carried loads are the same, with the center's answer last when it came.
    for (const std::string center : {"first", "last", "failed"}) {
      ScriptedBackEnd back;
      auto chain = FirstLoads::start(back.sender());
      bool ready = false;
      chain->when_done([&] { ready = true; });
      if (center == "first") back.answer("center_accounts", true, kCenter);
      if (center == "failed") {
        back.answer("center_accounts", true, R"({"ok":false,"error":{"code":"STORAGE"}})");
      }
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        back.answer(chain_commands.at(i), c.answers[i].first, c.answers[i].second);
      }
      // The one extra is the center's load. For "no folders" that makes 2 + 1 = 3, which shows
      // that no page was asked for.
      EXPECT_EQ(back.sent.size(), c.answers.size() + 1) << c.name << ", center " << center;
      // The end needs both the chain's end and an answer from the center. A failed center answer
      // counts for this, though it is not carried.
      EXPECT_EQ(ready, center != "last") << c.name << ", center " << center;
      if (center == "last") back.answer("center_accounts", true, kCenter);
      EXPECT_TRUE(ready) << c.name << ", center " << center;
      std::vector<std::string> carried;
      for (const auto& load : block_loads(chain->take_block())) carried.push_back(load["command"]);
      auto expected = c.carried;
      if (center != "failed") expected.push_back("center_accounts");
      EXPECT_EQ(carried, expected) << c.name << ", center " << center;
    }
  }
}

// The document that went out before the chain ended (its bound passed)
// carried nothing, and what the chain brings later is dropped.
TEST(FirstLoads, ABlockTakenBeforeTheEndIsEmptyForGood) {
  ScriptedBackEnd back;
  auto chain = FirstLoads::start(back.sender());
  // Two successful answers are in before the block is taken, yet it is empty: a block carries the
  // finished set or nothing.
  back.answer("center_accounts", true, kCenter);
  back.answer("account_list", true, kAccounts);
  EXPECT_EQ(chain->take_block(), "");
  bool ready = false;
  chain->when_done([&] { ready = true; });
  back.answer("folder_list", true, kFolders);
  EXPECT_TRUE(ready);
  // The three are the account list, the center's and the folder list. The folders' answer would
  // normally lead to a page load, but after the block was taken it just ends the chain.
  EXPECT_EQ(back.sent.size(), 3u);
  EXPECT_EQ(chain->take_block(), "");
}

}  // namespace
}  // namespace kiv::shell
