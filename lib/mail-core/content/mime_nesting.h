// A cheap look at how deep the MIME structure of a raw message goes, made
// before the MIME parser sees it. The parser checks every line of a part
// against the boundary of every enclosing multipart, so a hostile message
// with hundreds of nested levels and many lines costs it time in
// proportion to both. Nothing deeper than `max_depth` is ever read, so the
// containers below that level can be turned into plain leaves first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::mail {

// `raw` with every multipart or message part that stands deeper than
// `max_depth` made a leaf: the first letter of its media type becomes "x"
// ("xultipart/mixed", "xessage/rfc822"), and a digest at `max_depth` itself
// becomes "multipart/xigest", whose parts without a Content-Type are plain
// text rather than messages. The length and every offset stay as they
// were, and so does everything at `max_depth` or above. Nothing when no
// part stands that deep (nearly all mail).
//
// Depth counts multipart and message levels: the message's own body is at
// 0, the parts of a top-level multipart at 1. The look errs towards depth:
// a level is closed only by a boundary line the parser would take as one.
std::optional<std::string> flatten_deep_nesting(std::string_view raw, std::size_t max_depth);

// `raw` with a line break put before the first line of each part's header
// block (a part of a multipart, down to `max_depth`) that is neither a field
// nor a folded continuation, so that the part's content starts there. The
// parser would drop such lines and everything up to the next blank line,
// often the whole part: the first part of a delivery report that carries
// no header lines at all is plain text (RFC 2046 5.1). Nothing when no part
// has such a line (nearly all mail).
std::optional<std::string> end_part_header_blocks_at_stray_lines(std::string_view raw,
                                                                 std::size_t max_depth);

// Both in one pass: `ended` as end_part_header_blocks_at_stray_lines gives
// it (what offsets refer to), and `flattened` that text as
// flatten_deep_nesting would give it (what the parser reads).
struct PreparedSource {
  std::optional<std::string> ended;
  std::optional<std::string> flattened;
};
PreparedSource prepare_for_parser(std::string_view raw, std::size_t max_depth);

}  // namespace kiv::mail
