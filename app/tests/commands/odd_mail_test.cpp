// Every message of odd shape answers `mail_get_body` with a body whose HTML
// is safe and whose reply is valid UTF-8 JSON, or with the parse failure;
// never a crash or a hang. The small shapes are files; the large ones are
// built here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/commands/navigation.h"
#include "app/envelope.h"
#include "base/text.h"
#include "mail-core/tests/content/sanitize_safety.h"

namespace kiv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead =
    "From: Odd <odd@shapes.test>\r\nSubject: odd\r\nMIME-Version: 1.0\r\n";

std::string nested_multiparts(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
    close = "\r\n--b" + std::to_string(i) + "--\r\n" + close;
  }
  return std::string(kHead) + open + "Content-Type: text/html\r\n\r\n<p>deep</p>" + close;
}

std::string nested_messages(int depth) {
  std::string message = "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int i = 0; i < depth; ++i) {
    message = "Subject: level " + std::to_string(i) +
              "\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; "
              "filename=m.eml\r\n\r\n" +
              message;
  }
  return std::string(kHead) + message;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> shapes;
  for (const auto& entry : fs::directory_iterator(KIV_TEST_ODD_MAIL_DIR)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    shapes.emplace_back(entry.path().filename().string(), bytes.str());
  }
  std::sort(shapes.begin(), shapes.end());
  shapes.emplace_back("multipart nested 100 deep", nested_multiparts(100));
  shapes.emplace_back("multipart nested 5000 deep", nested_multiparts(5000));
  shapes.emplace_back("message/rfc822 nested 200 deep", nested_messages(200));
  shapes.emplace_back("2 MiB header line", std::string(kHead) +
                                               "X-Long: " + std::string(2 << 20, 'a') +
                                               "\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
  std::string fields(kHead);
  for (int i = 0; i < 100'000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  shapes.emplace_back("100000 header fields",
                      fields + "Content-Type: text/html\r\n\r\n<p>many</p>\r\n");
  shapes.emplace_back("random bytes", random_bytes(64 << 10, 7));
  shapes.emplace_back(
      "random bytes after headers",
      std::string(kHead) + "Content-Type: text/html\r\n\r\n" + random_bytes(64 << 10, 11));
  return shapes;
}

TEST(OddMail, EveryShapeAnswersABodyOrTheParseFailure) {
  const auto config = mail::display_sanitizer_config();
  std::string slowest;
  auto slowest_time = std::chrono::steady_clock::duration::zero();
  for (const auto& [name, raw] : corpus()) {
    const auto start = std::chrono::steady_clock::now();
    auto body = build_mail_body(raw, "a:INBOX:1", false);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > slowest_time) {
      slowest_time = took;
      slowest = name;
    }
    EXPECT_LT(took, std::chrono::seconds(30)) << name;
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
