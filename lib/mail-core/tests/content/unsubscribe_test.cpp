/*
 * Feeds whole raw messages to extract_unsubscribe and compares the optional result with the
 * expected mailto text, web address and one-click flag. Each table row brings just the header
 * lines under test, and message() puts them into a complete message. A second test calls the
 * angle-bracket splitter and the unfolding function directly.
 */
#include "mail-core/content/unsubscribe.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

// The headers must end each of their lines with CRLF, because the "\r\n" added after them is the
// blank line that closes the header block. Without it the body would run on as header text.
std::string message(const std::string& headers) {
  return "From: a@b.test\r\nTo: c@d.test\r\nSubject: news\r\n" + headers + "\r\nbody\r\n";
}

TEST(Unsubscribe, Extraction) {
  struct Case {
    const char* name;
    std::string headers;
    // std::nullopt means that no usable entry was found. A message with just one kind of entry
    // still gives a value, with an empty string for the other kind.
    std::optional<UnsubscribeHeaders> expected;
  };
  const Case cases[] = {
      {"mailto, https and one-click",
       "List-Unsubscribe: <mailto:leave@list.test?subject=unsubscribe>, "
       "<https://list.test/u?id=1>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       UnsubscribeHeaders{"leave@list.test?subject=unsubscribe", "https://list.test/u?id=1", true}},
      {"no post header", "List-Unsubscribe: <mailto:leave@list.test>, <https://list.test/u>\r\n",
       UnsubscribeHeaders{"leave@list.test", "https://list.test/u", false}},
      {"one-click without a web entry",
       "List-Unsubscribe: <mailto:leave@list.test>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe=One-Click\r\n",
       UnsubscribeHeaders{"leave@list.test", "", false}},
      {"two headers",
       "List-Unsubscribe: <mailto:leave@list.test>\r\nList-Unsubscribe: <http://list.test/u>\r\n",
       UnsubscribeHeaders{"leave@list.test", "http://list.test/u", false}},
      {"first mailto wins, capitals removed",
       "List-Unsubscribe: <MAILTO:first@list.test>, <mailto:second@list.test>\r\n",
       UnsubscribeHeaders{"first@list.test", "", false}},
      {"mixed case scheme removed", "List-Unsubscribe: <Mailto:x@list.test>\r\n",
       UnsubscribeHeaders{"x@list.test", "", false}},
      {"repeated schemes in any case removed",
       "List-Unsubscribe: <mAiLtO:MAILTO:mailto:y@list.test>\r\n",
       UnsubscribeHeaders{"y@list.test", "", false}},
      {"no one-click over plain http",
       "List-Unsubscribe: <http://list.test/u>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe=One-Click\r\n",
       UnsubscribeHeaders{"", "http://list.test/u", false}},
      {"one-click over https in capitals",
       "List-Unsubscribe: <HTTPS://list.test/u>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe=One-Click\r\n",
       UnsubscribeHeaders{"", "HTTPS://list.test/u", true}},
      {"other schemes and bare text ignored", "List-Unsubscribe: <ftp://list.test/u>, x@y.test\r\n",
       std::nullopt},
      {"short and empty mailto entries",
       "List-Unsubscribe: <ab>, <mailto:>, <mailto:late@list.test>\r\n",
       UnsubscribeHeaders{"late@list.test", "", false}},
      {"post folded over two lines",
       "List-Unsubscribe: <https://list.test/u>\r\nList-Unsubscribe-Post:   \r\n "
       "List-Unsubscribe=One-Click  \r\n",
       UnsubscribeHeaders{"", "https://list.test/u", true}},
      {"post token among others",
       "List-Unsubscribe: <https://list.test/u>\r\nList-Unsubscribe-Post: a=b,"
       "list-unsubscribe=one-click\r\n",
       UnsubscribeHeaders{"", "https://list.test/u", true}},
      {"later post replaces earlier",
       "List-Unsubscribe: <https://list.test/u>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe=One-Click\r\nList-Unsubscribe-Post: nothing\r\n",
       UnsubscribeHeaders{"", "https://list.test/u", false}},
      {"entry folded", "List-Unsubscribe: <https://list.test/\r\n u>\r\n",
       UnsubscribeHeaders{"", "https://list.test/u", false}},
      {"no header", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_unsubscribe(message(c.headers)), c.expected) << c.name;
  }
  // Unlike the "no header" row, this input has no header block at all.
  EXPECT_EQ(extract_unsubscribe(""), std::nullopt);
}

TEST(Unsubscribe, Helpers) {
  // An item runs from "<" to the next ">", so a second "<" in between stays in the text, as in
  // "c<d". Spaces at its ends go, and the unclosed "<e" gives nothing.
  EXPECT_EQ(angle_bracket_items("<a> x < b > <c<d> <e"),
            (std::vector<std::string>{"a", "b", "c<d"}));
  // Empty brackets still count as an item, so callers must expect empty strings in the list.
  EXPECT_EQ(angle_bracket_items("<>"), (std::vector<std::string>{""}));
  // Lines are joined with nothing between them, after a bare LF as after CRLF. This suits a folded
  // address, but words parted just by a fold would run together.
  EXPECT_EQ(unfold_header_text("  a\r\n   b\nc  "), "abc");
}

}  // namespace
}  // namespace kiv::mail
