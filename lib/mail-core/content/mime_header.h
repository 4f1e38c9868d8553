// Decoding of raw header field values: unfolding, RFC 2047 encoded words
// (adjacent words of one charset decoded together, so a character split
// across words survives) and RFC 2231 parameters with continuations. All
// charset work goes through decode_charset, so it never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::mail {

// Removes line breaks of folded lines and the white space after the colon.
std::string unfold_header(std::string_view raw);

// An unstructured value (Subject and the like) as UTF-8 text.
std::string decode_unstructured(std::string_view raw);

// An address-list value rewritten as UTF-8: every run of encoded words
// becomes its decoded text, quoted so that an address parser reads it as
// the display name it stood for.
std::string decode_address_source(std::string_view raw);

struct HeaderParameters {
  std::string value;  // the part before the first ";" (trimmed)
  std::vector<std::pair<std::string, std::string>> params;  // lower-case name, UTF-8 value

  const std::string* find(std::string_view name) const;
};

// A Content-Type or Content-Disposition value with its parameters decoded.
HeaderParameters parse_header_parameters(std::string_view raw);

}  // namespace kiv::mail
