// The built-in texts of the product packs, compiled in from data/pack/.
#pragma once

#include <string_view>

namespace kiv::core::pack_texts {

// Host rules shared by every pack (L0).
extern const std::string_view l0;
// The mail pack's tool-session and text-completion prompts (L1, text L1).
extern const std::string_view mail_tool_prompt;
extern const std::string_view mail_text_prompt;
// The to-do product's prompt, both layers of its pack.
extern const std::string_view noda_prompt;
// The mail pack's content digest as the build computed it from these texts
// (and the host build pins).
extern const std::string_view mail_content_sha256_at_build;

}  // namespace kiv::core::pack_texts
