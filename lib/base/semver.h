// Semantic versions (SemVer 2.0.0), read strictly, with their precedence.
// Unlike plain SemVer precedence, the build part takes part in the order as
// the last tie-breaker, so 1.2.0+2 counts as newer than 1.2.0.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
};

// MAJOR.MINOR.PATCH without leading zeros (each fits 64 bits), an optional
// "-" pre-release and an optional "+" build part of non-empty identifiers of
// ASCII letters, digits and "-"; a numeric pre-release identifier has no
// leading zero. No "v", no blanks.
std::optional<Version> parse(std::string_view text);

// Numbers, then the pre-release (none is greater), then the build part
// (none is smaller; all-digit identifiers by value, then fewer leading zeros
// first; all-digit before any other; others by bytes; a prefix list first).
std::strong_ordering compare(const Version& a, const Version& b);

// "major.minor.patch[-pre][+build]".
std::string to_string(const Version& v);

}  // namespace kiv::semver
