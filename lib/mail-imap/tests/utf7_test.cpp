#include <gtest/gtest.h>

#include "mail-imap/utf7.h"

namespace kiv::imap {
namespace {

TEST(ModifiedUtf7, RoundTripTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"&", "&-"},
      {"\xE5\x8F\x91\xE4\xBB\xB6\xE7\xAE\xB1", "&U9FO9nux-"},  // 发件箱
      {"\xE5\xB7\xB2\xE5\x8F\x91\xE9\x80\x81", "&XfJT0ZAB-"},  // 已发送
      {"Entw\xC3\xBC"
       "rfe",
       "Entw&APw-rfe"},
      {"\xC3\xA9t\xC3\xA9", "&AOk-t&AOk-"},
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // outside the BMP: a surrogate pair
      {"a\tb", "a&AAk-b"},               // control characters are encoded too
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_EQ(encode_modified_utf7(name), wire) << name;
    EXPECT_EQ(decode_modified_utf7(wire), name) << wire;
    // A name in the wire form stays as it is; the typed name becomes it.
    EXPECT_TRUE(is_modified_utf7(wire)) << wire;
    EXPECT_EQ(mailbox_wire_name(wire), wire);
    EXPECT_EQ(mailbox_wire_name(name), wire) << name;
  }
}

TEST(ModifiedUtf7, NamesOutsideTheWireFormAreEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tom & Jerry", "Tom &- Jerry"},  // "&" not followed by a run
      {"R&D", "R&-D"},                  // no dash after the "&"
      {"A&B-C", "A&-B-C"},              // a run too short for one character
      {"&AGEAYgBj-", "&-AGEAYgBj-"},    // a run of printable ASCII ("abc")
      {"&AOkA-", "&-AOkA-"},            // stray bits after the last character
      {"&2D0-", "&-2D0-"},              // a lone surrogate
      {"&U9FO9nux", "&-U9FO9nux"},      // unterminated
      {"caf\xC3\xA9 & co", "caf&AOk- &- co"},
      {"\xE5\xB7\xB2\xE5\x8F\x91\xE9\x80\x81", "&XfJT0ZAB-"},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_FALSE(is_modified_utf7(name)) << name;
    EXPECT_EQ(mailbox_wire_name(name), wire) << name;
    EXPECT_TRUE(is_modified_utf7(wire)) << wire;
  }
}

TEST(ModifiedUtf7, DecodeNeverFails) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&b"},              // no dash after "&": kept
      {"&U9FO9nux", "&U9FO9nux"},  // unterminated run
      {"&*!-x", "*!x"},            // outside the alphabet: the run's characters
      {"&2D0-", "2D0"},            // lone high surrogate
      {"&3gA-", "3gA"},            // lone low surrogate
      {"&AOkA-", "\xC3\xA9"},      // leftover bits dropped
      {"&AOk-&-", "\xC3\xA9&"},
      {"&A-", ""},  // fewer than 16 bits: no unit at all
  };
  for (const auto& [wire, name] : cases) EXPECT_EQ(decode_modified_utf7(wire), name) << wire;
}

}  // namespace
}  // namespace kiv::imap
