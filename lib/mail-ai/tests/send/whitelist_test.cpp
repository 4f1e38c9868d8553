// The whitelist match: exact apart from ASCII case, address entries before
// domain entries, and only a bare address as the sending path parses it
// (a tail after a tab, a display name or a second address never matches).
#include <gtest/gtest.h>

#include <vector>

#include "mail-ai/send/whitelist.h"

namespace kiv::ai {
namespace {

WhitelistEntry address(std::string value) { return {std::move(value), false}; }
WhitelistEntry domain(std::string value) { return {std::move(value), true}; }

TEST(RecipientWhitelist, MatchesOnlyOneBareAddressOnItsAddressOrDomain) {
  const std::vector<WhitelistEntry> entries{
      domain("@trusted.example"), address("alice@example.test"), address("josé@example.test")};
  const struct {
    const char* recipient;
    std::optional<WhitelistEntry> match;
  } cases[] = {
      {"bob@trusted.example", entries[0]},
      {"Bob@TRUSTED.Example", entries[0]},
      {"  bob@trusted.example \t", entries[0]},
      {"\u3000bob@trusted.example\u00A0", entries[0]},
      {"bob@sub.trusted.example", std::nullopt},
      {"bob@trusted.example.", std::nullopt},
      {"ALICE@Example.Test", entries[1]},
      {"alice@example.test.", std::nullopt},
      {"josé@example.test", entries[2]},
      {"JOSé@example.test", entries[2]},
      {"josÉ@example.test", std::nullopt},  // non-ASCII case counts
      {"alice", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // More than one address, or more than an address: never a match,
      // whatever the tail says.
      {"alice@example.test, bob@trusted.example", std::nullopt},
      {"alice@example.test;bob@trusted.example", std::nullopt},
      {"alice@example.test，bob@trusted.example", std::nullopt},
      {"bob@trusted.example,", std::nullopt},
      {"x@evil.example\t@trusted.example", std::nullopt},
      {"x@evil.example @trusted.example", std::nullopt},
      {"x@evil.example\u3000@trusted.example", std::nullopt},
      {"x@evil.example\u0001@trusted.example", std::nullopt},
      {"x@evil.example@trusted.example", std::nullopt},
      {"\"x@evil.example\"@trusted.example", std::nullopt},
      {"\"Boss\" <x@evil.example>", std::nullopt},
      {"\"Boss\" <bob@trusted.example>", std::nullopt},
      {"Boss <bob@trusted.example>", std::nullopt},
      {"<bob@trusted.example>", std::nullopt},
      {"x@evil.example (bob@trusted.example)", std::nullopt},
      {"bob@trusted.example (Boss)", std::nullopt},
      {"team: bob@trusted.example;", std::nullopt},
      {"x\\@evil.example@trusted.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_recipient_whitelist(entries, c.recipient), c.match) << c.recipient;
  }
}

TEST(RecipientWhitelist, AddressEntryWinsOverADomainEntryInAnyOrder) {
  const std::vector<WhitelistEntry> domain_first{domain("@example.test"),
                                                 address("alice@example.test")};
  EXPECT_EQ(match_recipient_whitelist(domain_first, "alice@example.test"), domain_first[1]);
  EXPECT_EQ(match_recipient_whitelist(domain_first, "carol@example.test"), domain_first[0]);
  // The first of equal entries; entry values are trimmed too.
  const std::vector<WhitelistEntry> twice{domain(" @example.test "), domain("@example.test")};
  EXPECT_EQ(match_recipient_whitelist(twice, "carol@example.test"), twice[0]);
}

TEST(RecipientWhitelist, EmptyWhitelistMatchesNothing) {
  EXPECT_EQ(match_recipient_whitelist({}, "alice@example.test"), std::nullopt);
}

}  // namespace
}  // namespace kiv::ai
