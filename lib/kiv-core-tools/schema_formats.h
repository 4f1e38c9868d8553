// The "format" assertions of the 2020-12 validation vocabulary. A name not
// listed here is unknown, and a schema that uses it is refused.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::tools {

enum class Format {
  kDateTime,
  kDate,
  kTime,
  kDuration,
  kEmail,
  kIdnEmail,
  kHostname,
  kIdnHostname,
  kIpv4,
  kIpv6,
  kUri,
  kUriReference,
  kIri,
  kIriReference,
  kUuid,
  kUriTemplate,
  kJsonPointer,
  kRelativeJsonPointer,
  kRegex,
};

std::optional<Format> format_by_name(std::string_view name);

// Whether a string instance satisfies the format (only strings are checked).
bool matches_format(Format format, std::string_view text);

}  // namespace kiv::tools
