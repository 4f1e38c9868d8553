// Where the top-level header block of a raw message ends. The MIME parser
// drops a line of that block that is no header field and reads on to the
// next blank line, so a message whose header block runs into its text
// without one loses the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::mail {

// As the parser reads a field: a name of bytes other than the colon, space
// and controls, then spaces or tabs, then the colon (`line` without its
// line break).
bool is_header_field_line(std::string_view line);

// `raw` with a line break put before the first line of the top-level header
// block that is neither a field ("name:", optional space or tab before the
// colon) nor a folded continuation, so that the body starts there, as it
// does for common readers. Nothing when the block has no such line (nearly
// all mail) and when its first line is no field already (a leading mbox
// "From " line skipped): what the parser makes of that stays its verdict.
std::optional<std::string> end_header_block_at_stray_line(std::string_view raw);

}  // namespace kiv::mail
