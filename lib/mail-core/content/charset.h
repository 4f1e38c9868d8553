// Character-set decoding of message text to UTF-8. Decoding never fails:
// bytes that the charset cannot map become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::mail {

// Decodes `bytes` labelled with `charset` (any case, may be empty). Labels
// are mapped to the superset that mail really uses (GB2312/GBK -> GB18030,
// ISO-8859-1/US-ASCII -> windows-1252, Shift_JIS -> windows-31J, ...). An
// empty or unknown label falls back to `decode_unlabelled`.
// The buffer is reused when the bytes are already UTF-8.
std::string decode_charset(std::string bytes, std::string_view charset);
// The same for bytes the caller does not own: text that stays as it is is
// copied and checked in one pass.
std::string decode_charset_view(std::string_view bytes, std::string_view charset);

// decode_charset(bytes, charset).size(), without building the text when the
// bytes come out unchanged.
std::size_t decoded_charset_size(std::string_view bytes, std::string_view charset);

// Text whose charset is unknown (missing label, raw 8-bit header bytes):
// UTF-8 when it is valid UTF-8, else GB18030 when that maps every byte, else
// windows-1252.
std::string decode_unlabelled(std::string_view bytes);

// Valid UTF-8 with every malformed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);
std::string repair_utf8(std::string&& bytes);

}  // namespace kiv::mail
