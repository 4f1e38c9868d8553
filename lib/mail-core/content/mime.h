// Raw RFC 5322 bytes to a ParsedMessage, on GMime. GMime builds the MIME
// tree and undoes transfer encodings; this module decides which parts are
// the bodies and which are attachments, reads the last occurrence of each
// header, and does all charset and header-word decoding itself so that
// text always comes out as UTF-8.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/content/message.h"

namespace kiv::mail {

// Stands in for the mail layer's error type (parse kind) until it is shared.
struct MimeParseError {
  std::string detail;  // "failed to parse MIME"

  bool operator==(const MimeParseError&) const = default;
};

// Initialises GMime once per process; safe from any thread. Every entry
// point here calls it, so callers need it only to use GMime directly.
void ensure_gmime_initialised();

std::expected<ParsedMessage, MimeParseError> parse_message_summary(std::string_view raw);

// Whether the last top-level "To" header's first mailbox (groups read in
// order, empty ones skipped) has an address part; false without one.
std::expected<bool, MimeParseError> first_to_has_address(std::string_view raw);

// An executable or script extension, or a hidden one (U+202E / U+202D).
bool is_dangerous_filename(std::string_view filename);

// The content of the first attachment named exactly `filename`: its
// transfer-decoded octets (text parts too, in their own charset) or an
// attached message's own source;
// nothing when no attachment has that name or the bytes do not parse.
std::optional<std::string> extract_attachment_by_filename(std::string_view raw,
                                                          std::string_view filename);

// The content of the attachment whose `ParsedAttachment::id` is `id`, as
// above; nothing when none has it or the bytes do not parse.
std::optional<std::string> extract_attachment_by_id(std::string_view raw, std::string_view id);

// One part of the MIME tree as a reader of embedded data files needs it:
// its own header lines (raw values, in order) and how its content reads.
struct MimePartView {
  enum class Kind {
    Text,      // any text/* part (HTML too): `content` is its decoded text
    Attached,  // an attached non-text part: `content` holds its decoded bytes
    Opaque,    // inline non-text body content, an enclosed message, a multipart
  };
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::Opaque;
  bool attachment = false;  // listed as an attachment (not a text or HTML body)
  std::string content;      // filled only for the parts `wanted` chose
};

// Every part in tree order, the top-level part and multipart containers
// included; `wanted` sees the headers and the attachment mark and decides
// which contents are decoded. Nothing when the bytes do not parse.
std::optional<std::vector<MimePartView>> list_message_parts(
    std::string_view raw, bool (*wanted)(const MimePartView& part));

}  // namespace kiv::mail
