// Display preferences of a product call: language, tone and output format,
// read strictly from the call's overlay text and handed to the model as a
// system message of their own, never merged into the product's prompts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv-core-app-server/product_failure.h"

namespace kiv::core {

enum class OverlayLanguage { auto_detect, zh_CN, en_US };
enum class OverlayTone { neutral, concise, formal, friendly };
enum class OverlayOutputFormat { plain_text, markdown, json };

struct DisplayOverlay {
  std::optional<OverlayLanguage> language;
  std::optional<OverlayTone> tone;
  std::optional<OverlayOutputFormat> output_format;
  bool empty() const { return !language && !tone && !output_format; }
  bool operator==(const DisplayOverlay&) const = default;
};

inline constexpr size_t kMaxOverlayBytes = 8192;

// No text (absent or null) and blank text give the empty overlay. Refusals:
// OverlayTooLarge (over 8192 bytes, checked first), InvalidOverlay, and
// OutputConflict (plain_text or markdown for a structured completion).
std::expected<DisplayOverlay, PackError> read_display_overlay(std::optional<std::string_view> text,
                                                              bool structured_completion);

// Compact JSON, present members in the order language, tone, output_format.
std::string write_display_overlay(const DisplayOverlay& overlay);

struct PreferencesMessage {
  std::string role;  // "system"
  std::string content;
};

// "Display preferences: " and the written overlay; nothing for the empty one.
std::optional<PreferencesMessage> display_preferences_message(const DisplayOverlay& overlay);

}  // namespace kiv::core
