// UUIDs in the 8-4-4-4-12 lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::uuid {

using Bytes = std::array<uint8_t, 16>;

std::string format(const Bytes& bytes);

// The standard text forms: 32 hexadecimal digits, plain or hyphenated
// 8-4-4-4-12, the hyphenated form also in braces or after "urn:uuid:";
// digits of either case. Nothing for any other text. `format` gives the
// lower-case hyphenated form of what it read.
std::optional<Bytes> parse(std::string_view text);

// Version 4 from the operating system's random source.
std::string v4();

// The first 16 bytes of SHA-1(`hashed`) with the version-5 and RFC 4122
// variant bits set. A standard name-based UUID hashes namespace + name;
// callers with their own prefix hash that instead.
std::string from_sha1(std::string_view hashed);

// Standard version 5: SHA-1 over the namespace's 16 bytes and the name.
std::string v5(const Bytes& namespace_id, std::string_view name);

}  // namespace kiv::uuid
