/*
 * Checks how display overlay text is read, written back and turned into a system message. A table
 * pairs each text with the structured-output flag and compares the whole result, so parsed values
 * and error codes are tested alike. Separate tests cover the size limit and the written form.
 */
#include "kiv-core-app-server/display_overlay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::core {
namespace {

TEST(DisplayOverlay, Reading) {
  struct Case {
    std::optional<std::string> text;
    bool structured;
    std::expected<DisplayOverlay, PackError> expected;
  };
  // One std::unexpected value serves all these rows, as it converts to the expected type of the
  // Case.
  const auto invalid = std::unexpected(PackError::InvalidOverlay);
  DisplayOverlay formal;
  formal.tone = OverlayTone::formal;
  DisplayOverlay all{OverlayLanguage::zh_CN, OverlayTone::friendly, OverlayOutputFormat::json};
  DisplayOverlay markdown;
  markdown.output_format = OverlayOutputFormat::markdown;
  // U+3000 alone counts as blank and gives an empty overlay, but U+00A0 before an object is
  // invalid, since JSON allows only ASCII white space there. Markdown conflicts only when
  // structured output is on; json is accepted with it.
  const std::vector<Case> cases = {
      {std::nullopt, false, DisplayOverlay{}},
      {"", false, DisplayOverlay{}},
      {"   ", false, DisplayOverlay{}},
      {"\u3000\u3000", false, DisplayOverlay{}},
      {R"({"tone":"formal"})", false, formal},
      {R"( {"tone":"formal","language":null} )", false, formal},
      {R"({"language":"zh-CN","tone":"friendly","output_format":"json"})", true, all},
      {R"({"language":"zh-cn"})", false, invalid},
      {R"({"Tone":"formal"})", false, invalid},
      {R"({"mood":"formal"})", false, invalid},
      {R"({"tone":"formal","tone":"formal"})", false, invalid},
      {R"({"tone":1})", false, invalid},
      {R"({"tone":{"formal":null}})", false, invalid},
      {R"(["auto","formal","json"])", false, invalid},
      {"\u00a0{\"tone\":\"formal\"}", false, invalid},
      {R"({"tone":"formal"} x)", false, invalid},
      {R"({"tone":)", false, invalid},
      {R"({"output_format":"markdown"})", true, std::unexpected(PackError::OutputConflict)},
      {R"({"output_format":"plain_text"})", true, std::unexpected(PackError::OutputConflict)},
      {R"({"output_format":"markdown"})", false, markdown},
  };
  for (const auto& c : cases) {
    auto got = read_display_overlay(
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, c.structured);
    EXPECT_EQ(got, c.expected) << c.text.value_or("(none)");
  }
}

TEST(DisplayOverlay, SizeLimitComesFirst) {
  // The object takes 17 bytes, so 8175 spaces bring it to exactly 8192, the largest size accepted.
  std::string exact = R"({"tone":"formal"})";
  exact += std::string(8192 - exact.size(), ' ');
  EXPECT_TRUE(read_display_overlay(exact, false).has_value());
  EXPECT_EQ(read_display_overlay(exact + " ", false), std::unexpected(PackError::OverlayTooLarge));
  // Blank text this long is an error and not an empty overlay, which shows that size is tested
  // before blankness.
  EXPECT_EQ(read_display_overlay(std::string(8193, ' '), false),
            std::unexpected(PackError::OverlayTooLarge));
}

TEST(DisplayOverlay, WritingAndMessage) {
  EXPECT_EQ(write_display_overlay({}), "{}");
  // An empty overlay produces no message at all, not one that carries "{}".
  EXPECT_FALSE(display_preferences_message({}).has_value());
  // The unset tone is left out of the text, not written as null, and auto_detect is spelled
  // "auto".
  DisplayOverlay overlay{OverlayLanguage::auto_detect, std::nullopt, OverlayOutputFormat::json};
  EXPECT_EQ(write_display_overlay(overlay), R"({"language":"auto","output_format":"json"})");
  DisplayOverlay json_only;
  json_only.output_format = OverlayOutputFormat::json;
  auto message = display_preferences_message(json_only);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->role, "system");
  EXPECT_EQ(message->content, R"(Display preferences: {"output_format":"json"})");
}

}  // namespace
}  // namespace kiv::core
