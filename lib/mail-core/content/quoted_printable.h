// Quoted-printable content decoded as GMime's decoder does it, with the
// runs between escapes copied whole: GMime goes byte by byte, and mail text
// is mostly such runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::mail {

// Writes the decoded bytes of `in` to `out` (room for in.size() + 16) and
// returns their count. As GMime: "=" and two hex digits (either case) is the
// byte, "=" and a line feed or CR LF is a soft break, any other escape
// stays as written; an escape cut short by the end is GMime's to finish.
std::size_t decode_quoted_printable(std::string_view in, char* out);

}  // namespace kiv::mail
