#include "mail-smtp/compose_mime.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include "base/text.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/content/text_extract.h"
#include "mail-smtp/address.h"
#include "mail-smtp/message_writer.h"

namespace kiv::smtp {
namespace {

MailError invalid() { return MailError::invalid_argument(std::string(kInvalidAddressOrHeader)); }

bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Reads a MIME type the way a header reader will, so that what GMime is
// given cannot carry anything but the type: "type/subtype" of tokens, then
// parameters whose names are tokens and whose values are tokens or quoted
// strings of printable ASCII. Any other byte (CR, LF, NUL above all, which
// would start new header lines in the part) refuses the whole type.
class MimeTypeReader {
 public:
  explicit MimeTypeReader(std::string_view text) : s_(text) {}

  bool valid() {
    skip_blanks();
    if (!token() || !take('/') || !token()) return false;
    for (;;) {
      skip_blanks();
      if (at_end()) return true;
      if (!take(';')) return false;
      skip_blanks();
      if (at_end()) return true;  // a trailing ";" adds nothing
      if (!token()) return false;
      skip_blanks();
      if (!take('=')) return false;
      skip_blanks();
      if (!(peek('"') ? quoted_string() : token())) return false;
    }
  }

 private:
  bool at_end() const { return i_ == s_.size(); }
  bool peek(char c) const { return !at_end() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void skip_blanks() {
    while (peek(' ') || peek('\t')) ++i_;
  }
  bool token() {
    const std::size_t start = i_;
    while (!at_end() && is_token_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  bool quoted_string() {
    ++i_;  // the opening quote
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        const auto escaped = static_cast<unsigned char>(s_[i_++]);
        if (!is_printable(escaped)) return false;
      } else if (!is_printable(c)) {
        return false;
      }
    }
    return false;
  }
  static bool is_printable(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_mime_type(std::string_view mime) { return MimeTypeReader(mime).valid(); }

// Text parts in 7-bit-safe encodings: the message needs no 8BITMIME.
GPtr<GMimeObject> text_part(const char* subtype, std::string_view text) {
  GPtr<GMimeObject> part = new_text_part(subtype, text, "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(part.get()),
                                   g_mime_part_get_best_content_encoding(
                                       GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

bool is_attr_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::size_t kParameterLine = 60;

// The Content-Disposition value (as GMime keeps raw values: a leading space,
// folded lines, a final LF). A short printable ASCII name is quoted; any
// other is written in the RFC 2231 form with numbered continuations.
std::string disposition_value(std::string_view filename) {
  bool printable = filename.size() <= kParameterLine;
  for (unsigned char c : filename) printable = printable && c >= 0x20 && c < 0x7F;
  if (printable) {
    std::string v = " attachment; filename=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') v += '\\';
      v += c;
    }
    return v + "\"\n";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (unsigned char c : filename) {
    std::string enc;
    if (is_attr_char(c)) {
      enc = static_cast<char>(c);
    } else {
      enc = {'%', kHex[c >> 4], kHex[c & 15]};
    }
    if (pieces.back().size() + enc.size() > kParameterLine) pieces.emplace_back();
    pieces.back() += enc;
  }
  if (pieces.size() == 1) return " attachment;\n filename*=utf-8''" + pieces[0] + "\n";
  std::string v = " attachment";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    v += fmt::format(";\n filename*{}*={}{}", i, i == 0 ? "utf-8''" : "", pieces[i]);
  }
  return v + "\n";
}

GMimeObject* attachment_part(const ComposeAttachment& a) {
  GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, a.mime.c_str()));
  GMimePart* part = g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                              g_mime_content_type_get_media_subtype(type.get()));
  GMimeContentType* part_type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  GMimeParamList* params = g_mime_content_type_get_parameters(type.get());
  for (int i = 0; params && i < g_mime_param_list_length(params); ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
    g_mime_content_type_set_parameter(part_type, g_mime_param_get_name(p),
                                      g_mime_param_get_value(p));
  }
  set_part_content(part, a.content);
  // Base64 whatever the bytes: the file must arrive byte for byte, and text
  // encodings would let line ends be rewritten on the way.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  // GMime picks the parameter form itself; ours is fixed, so the header's
  // raw value is written last and kept as it is.
  g_mime_object_set_header(GMIME_OBJECT(part), "Content-Disposition", "attachment", nullptr);
  GMimeHeader* header = g_mime_header_list_get_header(
      g_mime_object_get_header_list(GMIME_OBJECT(part)), "Content-Disposition");
  g_mime_header_set_raw_value(header, disposition_value(text::utf8_lossy(a.filename)).c_str());
  return GMIME_OBJECT(part);
}

}  // namespace

std::expected<std::string, MailError> build_compose_mime(const ComposeRequest& r) {
  if (text::has_line_break(r.subject) || text::has_line_break(r.display_name)) {
    return std::unexpected(invalid());
  }
  if (r.subject.size() > kMaxSubjectBytes || r.body.size() > kMaxBodyBytes) {
    return std::unexpected(invalid());
  }
  auto sender = parse_single_mailbox(r.email);
  if (!sender || !sender->name.empty()) return std::unexpected(invalid());

  MessageWriter message;
  message.from(r.display_name, sender->address);
  message.subject(r.subject);
  message.message_id(new_message_id());

  bool any_recipient = false;
  const std::pair<std::string_view, GMimeAddressType> fields[] = {{r.to, GMIME_ADDRESS_TYPE_TO},
                                                                  {r.cc, GMIME_ADDRESS_TYPE_CC},
                                                                  {r.bcc, GMIME_ADDRESS_TYPE_BCC}};
  for (const auto& [value, type] : fields) {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) continue;
    auto list = parse_address_list(trimmed);
    if (!list) return std::unexpected(list.error());
    message.recipients(type, *list);
    any_recipient = true;
  }

  GPtr<GMimeObject> body;
  if (r.html) {
    const std::string html = mail::block_remote_images(r.body);
    const std::string plain = mail::decode_html_entities(html);
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alternative.get(), text_part("plain", plain).get());
    g_mime_multipart_add(alternative.get(), text_part("html", html).get());
    body.reset(GMIME_OBJECT(alternative.release()));
  } else {
    body = text_part("plain", r.body);
  }

  if (r.attachments && !r.attachments->empty()) {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), body.get());
    for (const ComposeAttachment& a : *r.attachments) {
      if (!is_mime_type(a.mime)) return std::unexpected(invalid());
      GPtr<GMimeObject> part(attachment_part(a));
      g_mime_multipart_add(mixed.get(), part.get());
    }
    body.reset(GMIME_OBJECT(mixed.release()));
  }

  // A message without any recipient cannot be sent.
  if (!any_recipient) return std::unexpected(invalid());
  message.date(g_get_real_time() / G_USEC_PER_SEC);
  message.body(body.get());
  return message.format();
}

}  // namespace kiv::smtp
