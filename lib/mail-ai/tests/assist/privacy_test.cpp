// The privacy log's redaction, pass by pass and chained, and the log
// itself: the entry it keeps, a poisoned log and its bound.
#include "mail-ai/assist/privacy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"

namespace kiv::ai {
namespace {

struct RedactCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(PrivacyRedactionTest, Table) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const std::string dashes21(21, '-');
  const std::string dashes20(20, '-');
  const RedactCase cases[] = {
      // Key-like tokens.
      {"key prefix in an 11-byte core stays", "k sk-abcdefgh", "k sk-abcdefgh"},
      {"key prefix in a 12-byte core goes", "k sk-abcdefghi end", "k [redacted] end"},
      {"key prefix anywhere in the core", "proj_sk-abcdefghijkl", "[redacted]"},
      {"chat token of 20 bytes stays", "xoxb-abcdefghijklmno", "xoxb-abcdefghijklmno"},
      {"chat token of 21 bytes goes", "xoxb-abcdefghijklmnop", "[redacted]"},
      {"32 hex digits go", "h " + hex32, "h [redacted]"},
      {"31 hex digits stay", hex32.substr(1), hex32.substr(1)},
      {"40 hex digits go", "sha da39a3ee5e6b4b0d3255bfef95601890afd80709.", "sha [redacted]"},
      {"a letter g among 32 stays", "0123456789abcdeg0123456789abcdef",
       "0123456789abcdeg0123456789abcdef"},
      {"the word after Bearer goes", "Authorization: Bearer abc.def x",
       "Authorization: Bearer [redacted] x"},
      {"Bearer with a colon, any case", "BEARER: tok", "BEARER: [redacted]"},
      {"white space before the token is kept", "bearer \t x", "bearer \t [redacted]"},
      {"bearer at the end changes nothing", "token bearer", "token bearer"},
      {"a core that begins with Bearer", "Bearerabcdefghij", "[redacted]"},
      {"the punctuation goes with the word", "(sk-abcdefghijkl), next", "[redacted] next"},
      // Addresses.
      {"address in angle brackets", "From <alice@example.com>", "From <a***@example.com>"},
      {"address before a full stop", "mail bob@mail.example.org.", "mail b***@mail.example.org."},
      {"one-character local part", "a@b.co", "a***@b.co"},
      {"domain without a dot", "x@localhost", "x@localhost"},
      {"domain that begins with a dot", "x@.example.com", "x@.example.com"},
      {"domain with an underscore", "x@ex_ample.com", "x@ex_ample.com"},
      {"second at sign", "a@b@c.com", "a@b@c.com"},
      {"empty local part", "<@example.com>", "<@example.com>"},
      // One-time codes and phones.
      {"code after the keyword and a full-width colon", "验证码：123456", "验证码：******"},
      {"three-character keyword 21 characters back", "验证码" + dashes21 + "123456",
       "验证码" + dashes21 + "******"},
      {"three-character keyword 22 characters back", "验证码-" + dashes21 + "123456",
       "验证码-" + dashes21 + "123456"},
      {"code 20 characters back", "code" + dashes20 + "1234", "code" + dashes20 + "****"},
      {"code 21 characters back", "code" + dashes21 + "1234", "code" + dashes21 + "1234"},
      {"OTP in capitals", "Your OTP: 98765432", "Your OTP: ********"},
      {"three digits are no code", "code 123", "code 123"},
      {"nine digits are no code", "code 123456789", "code 123456789"},
      {"a plus before a code goes with it", "code +123456", "code ******"},
      {"mobile number", "call 13812345678 now", "call 138****5678 now"},
      {"11 digits from 12 stay", "12812345678", "12812345678"},
      {"11 digits from 10 stay", "10812345678", "10812345678"},
      {"plus and 13 digits", "tel +8613812345678", "tel +861****5678"},
      {"plus and 8 digits", "+12345678", "+123****5678"},
      {"plus and 7 digits stay", "+1234567", "+1234567"},
      {"plus and 16 digits stay", "+1234567890123456", "+1234567890123456"},
      {"a plus without a digit", "a + b +x", "a + b +x"},
      {"a run inside a word", "id13812345678", "id138****5678"},
      // The passes in a row.
      {"digits of a masked domain", "a@13812345678.cn", "a***@138****5678.cn"},
      {"redacted text is not masked again", "Bearer x@y.com", "Bearer [redacted]"},
      {"empty", "", ""},
      {"only white space", " \n\u3000", " \n\u3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_privacy_text(c.in), c.want) << c.name;
}

TEST(PrivacyLogTest, RecordsARedactedEntry) {
  PrivacyLog log;
  const auto before = static_cast<std::uint64_t>(time::unix_seconds_now());
  record_privacy_event(log, kPrivacyKindAssistant, "thread_summary", 1,
                       "messages=3 from ann@example.com key sk-abcdefghijklmnop");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "thread_summary");
  EXPECT_EQ(entries[0].detail, "messages=3 from a***@example.com key [redacted]");
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].kind, 3);
  EXPECT_TRUE(entries[0].flag);
  EXPECT_GE(entries[0].recorded_at, before);
  EXPECT_LE(entries[0].recorded_at, static_cast<std::uint64_t>(time::unix_seconds_now()));
}

TEST(PrivacyLogTest, PoisonedLogDropsAndTheOldestGoFirst) {
  PrivacyLog log;
  for (std::size_t n = 0; n < PrivacyLog::kMaxEntries + 2; ++n) {
    PrivacyLogEntry entry;
    entry.operation = std::to_string(n);
    push_shared_log_entry(log, std::move(entry));
  }
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), PrivacyLog::kMaxEntries);
  EXPECT_EQ(entries.front().operation, "2");
  EXPECT_EQ(entries.back().operation, std::to_string(PrivacyLog::kMaxEntries + 1));

  log.poison();
  record_privacy_event(log, 3, "late", 0, "x");
  entries = log.entries();
  ASSERT_EQ(entries.size(), PrivacyLog::kMaxEntries);
  EXPECT_NE(entries.back().operation, "late") << "a poisoned log keeps nothing new";
}

}  // namespace
}  // namespace kiv::ai
