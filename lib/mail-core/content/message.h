// What one raw message becomes once parsed: the facts that lists show, the
// bodies and the attachment list. Records own all their text (UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::mail {

struct ParsedAttachment {
  std::string filename;  // "attachment" when the part names none
  std::string mime;      // type "/" subtype
  std::optional<std::string> cid;
  std::uint64_t size = 0;  // decoded bytes; raw length for attached messages
  bool dangerous = false;
  // The part's section number in the MIME tree, as IMAP numbers parts
  // ("1", "2.1"): tells apart attachments that share a name.
  std::string id;

  bool operator==(const ParsedAttachment&) const = default;
};

struct ParsedMessage {
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::string to;                   // address parts joined with ", "
  std::optional<std::string> date;  // RFC 3339 in the sender's own offset
  std::optional<std::string> message_id;
  std::optional<std::string> reply_to;
  std::string preview;  // at most 200 characters, white space collapsed
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<ParsedAttachment> attachments;
  // `text` was rendered from an HTML part: the message has no text part.
  bool text_from_html = false;

  bool operator==(const ParsedMessage&) const = default;
};

}  // namespace kiv::mail
