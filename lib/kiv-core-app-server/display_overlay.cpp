/*
 * Reads display preferences from a call's overlay text, writes them back as compact JSON and wraps
 * that in a system message. Reading and writing share the name tables below, where a name's index
 * is its enumerator's value. Text goes through size, blank and syntax checks before its members
 * are matched, and the first problem decides the error.
 */
#include "kiv-core-app-server/display_overlay.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace kiv::core {

namespace {

// The order of each table must match its enumeration in the header, because indexes are cast to
// enumerators and back.
constexpr std::array<std::string_view, 3> kLanguages = {"auto", "zh-CN", "en-US"};
constexpr std::array<std::string_view, 4> kTones = {"neutral", "concise", "formal", "friendly"};
constexpr std::array<std::string_view, 3> kFormats = {"plain_text", "markdown", "json"};

// Null is "not given"; a string must be one of `names` exactly.
template <class E, size_t N>
bool read_member(const json::Value& v, const std::array<std::string_view, N>& names,
                 std::optional<E>& out) {
  // Null succeeds and leaves the field unset, the same outcome as leaving the member out.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) {
      out = E(i);
      return true;
    }
  return false;
}

}  // namespace

std::expected<DisplayOverlay, PackError> read_display_overlay(std::optional<std::string_view> text,
                                                              bool structured_completion) {
  if (!text) return DisplayOverlay{};
  // Size comes before the blank test, so 9000 spaces are too large, not an empty overlay.
  if (text->size() > kMaxOverlayBytes) return std::unexpected(PackError::OverlayTooLarge);
  if (text::is_blank(*text)) return DisplayOverlay{};
  if (!text::trim_start(*text).starts_with('{')) return std::unexpected(PackError::InvalidOverlay);
  // Repeated members are refused by the reader itself.
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return std::unexpected(PackError::InvalidOverlay);
  DisplayOverlay overlay;
  for (const auto& [key, member] : value->items()) {
    // An unknown member matches no branch, leaves ok false and refuses the whole overlay.
    bool ok = false;
    if (key == "language")
      ok = read_member(member, kLanguages, overlay.language);
    else if (key == "tone")
      ok = read_member(member, kTones, overlay.tone);
    else if (key == "output_format")
      ok = read_member(member, kFormats, overlay.output_format);
    if (!ok) return std::unexpected(PackError::InvalidOverlay);
  }
  // An absent output format does not conflict; only an explicit plain_text or markdown does.
  if (structured_completion && overlay.output_format &&
      *overlay.output_format != OverlayOutputFormat::json)
    return std::unexpected(PackError::OutputConflict);
  return overlay;
}

std::string write_display_overlay(const DisplayOverlay& overlay) {
  std::string out = "{";
  auto add = [&](std::string_view key, std::string_view value) {
    // Anything beyond the opening brace means a member is already written and a comma is due.
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    json::append_string(out, value);
  };
  if (overlay.language) add("language", kLanguages[size_t(*overlay.language)]);
  if (overlay.tone) add("tone", kTones[size_t(*overlay.tone)]);
  if (overlay.output_format) add("output_format", kFormats[size_t(*overlay.output_format)]);
  out += '}';
  return out;
}

std::optional<PreferencesMessage> display_preferences_message(const DisplayOverlay& overlay) {
  if (overlay.empty()) return std::nullopt;
  return PreferencesMessage{"system", "Display preferences: " + write_display_overlay(overlay)};
}

}  // namespace kiv::core
