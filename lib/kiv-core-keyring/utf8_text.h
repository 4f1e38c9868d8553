// The two UTF-8 checks the vault needs on texts that cross into JSON or come
// out of decryption.
#pragma once

#include <string_view>

namespace kiv::keyring {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` without Unicode White_Space characters at either end. `text` must be
// valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace kiv::keyring
