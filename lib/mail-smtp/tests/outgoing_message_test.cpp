#include "mail-smtp/outgoing_message.h"

#include <gtest/gtest.h>

namespace kiv::smtp {
namespace {

TEST(FormatMessageDate, CalendarTable) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {-5, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},  // divisible by 400
      {1709210096, "Thu, 29 Feb 2024 12:34:56 +0000"},
      {4107542400, "Mon, 1 Mar 2100 00:00:00 +0000"},  // 2100 has no 29 February
      {4107542399, "Sun, 28 Feb 2100 23:59:59 +0000"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_message_date(c.secs), c.text) << c.secs;
}

AccountConfig account(std::string name, std::string email = "alice@example.test") {
  AccountConfig a;
  a.id = "acc-1";
  a.displayName = std::move(name);
  a.email = std::move(email);
  return a;
}

TEST(BuildPlainMessage, ExactLayout) {
  auto raw = build_plain_message(
      account("Alice"), {"bob@example.test", "  carol@example.test  ", "Hi", "line\nx"}, 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw,
            "From: Alice <alice@example.test>\r\n"
            "To: bob@example.test\r\n"
            "Cc: carol@example.test\r\n"
            "Subject: Hi\r\n"
            "Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "line\nx");
  auto no_cc = build_plain_message(account(""), {"b@x.test", "   ", "S", ""}, 0);
  ASSERT_TRUE(no_cc);
  EXPECT_EQ(no_cc->find("Cc:"), std::string::npos);
  EXPECT_TRUE(no_cc->starts_with("From:  <alice@example.test>\r\n"));
}

TEST(BuildPlainMessage, SenderAndSubjectForms) {
  struct Case {
    std::string name;
    std::string from;
  };
  const Case cases[] = {
      {"Alice <Work> Smith", "Alice Work Smith <alice@example.test>"},
      {"Smith, John", "\"Smith, John\" <alice@example.test>"},
      {"J. \"Q\" Doe", "\"J. \\\"Q\\\" Doe\" <alice@example.test>"},
      {"\xE5\xBC\xA0\xE4\xB8\x89", "=?UTF-8?b?5byg5LiJ?= <alice@example.test>"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_sender(c.name, "alice@example.test"), c.from);
  EXPECT_EQ(format_subject("plain ascii"), "plain ascii");
  const std::string encoded = format_subject("\xE4\xBD\xA0\xE5\xA5\xBD world");
  EXPECT_TRUE(encoded.starts_with("=?UTF-8?")) << encoded;
  for (char c : encoded) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(BuildPlainMessage, LineBreakRefusals) {
  const MailError headers =
      MailError::invalid_argument("mail headers must not contain line breaks");
  const MailError sender = MailError::invalid_argument("sender must not contain line breaks");
  EXPECT_EQ(
      build_plain_message(account("A"), {"b@x.test", "", "Hi\r\nBcc: e@x.test", ""}, 0).error(),
      headers);
  EXPECT_EQ(build_plain_message(account("A"), {"b@x.test", "c@x.test\n", "Hi", ""}, 0).error(),
            headers);
  EXPECT_EQ(build_plain_message(account("A"), {"b@x.test\r", "", "Hi", ""}, 0).error(), headers);
  EXPECT_EQ(build_plain_message(account("A\rB"), {"b@x.test", "", "Hi", ""}, 0).error(), sender);
  EXPECT_EQ(build_plain_message(account("A", "a@x.test\n"), {"b@x.test", "", "Hi", ""}, 0).error(),
            sender);
  EXPECT_TRUE(build_plain_message(account("A"), {"b@x.test", "", "Hi", "body\r\nBcc: x"}, 0));
}

}  // namespace
}  // namespace kiv::smtp
