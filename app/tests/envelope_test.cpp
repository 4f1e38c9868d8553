/*
 * Checks the exact JSON text of command replies: escaping first, then the success and failure
 * forms, then the writers that build a reply without an Envelope object. Whole strings are
 * compared, so member order and the absence of spaces are part of what is checked.
 */
#include "app/envelope.h"

#include <gtest/gtest.h>

namespace kiv::app {
namespace {

TEST(Envelope, StringEscapingTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"操作失败：请稍后重试。", "\"操作失败：请稍后重试。\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
  };
  for (const auto& [text, json] : cases) {
    // The same routine writes text payloads, codes and messages.
    EXPECT_EQ(*write_envelope(Envelope::success(std::string(text))),
              "{\"ok\":true,\"data\":" + std::string(json) + "}");
    EXPECT_EQ(*write_envelope(Envelope::failure(AppError(text, text))),
              "{\"ok\":false,\"error\":{\"code\":" + std::string(json) +
                  ",\"message\":" + std::string(json) + "}}");
  }
}

TEST(Envelope, Forms) {
  // 4294967295 is the largest 32-bit unsigned value and must not turn negative. The object with z
  // before a shows that members keep their insertion order.
  const std::pair<Envelope, std::string_view> cases[] = {
      {Envelope::success("pong"), R"({"ok":true,"data":"pong"})"},
      {Envelope::none(), R"({"ok":true,"data":null})"},
      {Envelope::success(0u), R"({"ok":true,"data":0})"},
      {Envelope::success(4294967295u), R"({"ok":true,"data":4294967295})"},
      {Envelope::success(false), R"({"ok":true,"data":false})"},
      {Envelope::success(json::Value{{"z", 1}, {"a", "x"}}),
       R"({"ok":true,"data":{"z":1,"a":"x"}})"},
      {Envelope::failure(AppError("NOT_FOUND", "say \"hi\"\\\n\t")),
       R"({"ok":false,"error":{"code":"NOT_FOUND","message":"say \"hi\"\\\n\t"}})"},
      {Envelope::failure(AiError("AI_TASK", "中文")),
       R"({"ok":false,"error":{"code":"AI_TASK","message":"中文"}})"},
  };
  for (const auto& [envelope, text] : cases) {
    auto written = write_envelope(envelope);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, text);
  }
}

TEST(Envelope, MailCenterWriters) {
  EXPECT_EQ(*write_response_envelope(true), R"({"ok":true,"data":true})");
  EXPECT_EQ(*write_response_envelope(std::unexpected(AppError("STORAGE", "x"))),
            R"({"ok":false,"error":{"code":"STORAGE","message":"x"}})");
  EXPECT_EQ(*write_json_response_envelope(json::Value::array()), R"({"ok":true,"data":[]})");
  // Here only the inner error object is written, without the "ok" wrapper around it.
  std::string out;
  write_error_object(out, AppError("A", "b"));
  EXPECT_EQ(out, R"({"code":"A","message":"b"})");
}

}  // namespace
}  // namespace kiv::app
