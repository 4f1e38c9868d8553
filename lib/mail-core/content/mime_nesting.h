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

}  // namespace kiv::mail
