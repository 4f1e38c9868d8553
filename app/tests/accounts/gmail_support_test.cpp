// The Gmail support gate passes exactly the accounts the Gmail rules pass,
// over the rules' own table of cases.
#include "app/accounts/gmail.h"

#include <gtest/gtest.h>

#include "app/error.h"
#include "mail-core/tests/gmail_rule_cases.h"

namespace kiv::app {
namespace {

TEST(GmailGate, TheOneServedGmailSetUpPassesAndEveryOtherIsRefused) {
  for (const auto& c : mail::testing::gmail_rule_cases()) {
    auto gate = ensure_gmail_supported(c.make());
    EXPECT_EQ(gate.has_value(), std::string_view(c.code).empty()) << c.name;
    if (gate) continue;
    EXPECT_EQ(gate.error(), mail::MailError::auth("GMAIL_NOT_SUPPORTED")) << c.name;
    EXPECT_EQ(map_mail_error(gate.error()),
              AppError("GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"))
        << c.name;
  }
}

}  // namespace
}  // namespace kiv::app
