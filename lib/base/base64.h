// Base64, standard (+/) and URL-safe (-_) alphabets, with or without '='.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kiv::base64 {

enum class Alphabet { standard, url };
enum class Padding {
  with,      // encode: add '='; decode: '=' required
  without,   // encode: no '='; decode: '=' refused
  optional,  // decode only: either form (encodes like `with`)
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::with);

// Refuses characters outside the alphabet, white space, misplaced or
// missing padding and non-zero trailing bits.
std::expected<std::string, std::string> decode(std::string_view text,
                                               Alphabet alphabet = Alphabet::standard,
                                               Padding padding = Padding::optional);

}  // namespace kiv::base64
