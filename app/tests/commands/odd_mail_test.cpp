// Every message of odd shape answers `mail_get_body` with a body whose HTML
// is safe and whose reply is valid UTF-8 JSON, or with the parse failure;
// never a crash or a hang. The small shapes are files; the large ones are
// built here.
#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/navigation.h"
#include "app/envelope.h"
#include "app/tests/commands/odd_mail_corpus.h"
#include "base/text.h"
#include "mail-core/tests/content/sanitize_safety.h"
#include "tests/support/cpu_time.h"

namespace kiv::app {
namespace {

TEST(OddMail, EveryShapeAnswersABodyOrTheParseFailure) {
  const auto config = mail::display_sanitizer_config();
  std::string slowest;
  auto slowest_time = std::chrono::steady_clock::duration::zero();
  for (const auto& [name, raw] : testing::odd_mail_corpus(KIV_TEST_ODD_MAIL_DIR)) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = kiv::test::thread_cpu_seconds();
    auto body = build_mail_body(raw, "a:INBOX:1", false);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > slowest_time) {
      slowest_time = took;
      slowest = name;
    }
    // The parse's own work: wall time also counts whatever else the machine runs.
    EXPECT_LT(kiv::test::thread_cpu_seconds() - cpu_start, 30.0) << name;
    Envelope reply =
        body ? Envelope::success(*body) : Envelope::failure(map_mail_error(body.error()));
    if (!body) {
      EXPECT_EQ(reply.error(), AppError("PARSE", "操作失败：请稍后重试。")) << name;
      continue;
    }
    if ((*body)["html"].is_string()) {
      const auto problem =
          mail::testing::unsafe_construct((*body)["html"].get<std::string>(), config);
      EXPECT_FALSE(problem) << name << ": " << problem.value_or("");
    }
    auto text = write_envelope(reply);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(text::is_valid_utf8(*text)) << name;
    EXPECT_FALSE(json::Value::parse(*text, nullptr, false).is_discarded()) << name;
  }
  std::printf("slowest shape: %s, %lld ms\n", slowest.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest_time).count()));
}

}  // namespace
}  // namespace kiv::app
