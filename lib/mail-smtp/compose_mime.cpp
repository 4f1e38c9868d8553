#include "mail-smtp/compose_mime.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/content/text_extract.h"
#include "mail-smtp/address.h"
#include "platform/random.h"

namespace kiv::smtp {
namespace {

MailError invalid() { return MailError::invalid_argument(std::string(kInvalidAddressOrHeader)); }

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct FormatDeleter {
  void operator()(GMimeFormatOptions* o) const { g_mime_format_options_free(o); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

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

void use_best_encoding(GMimePart* part) {
  g_mime_part_set_content_encoding(
      part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
}

void set_content(GMimePart* part, std::string_view bytes) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// The bytes go in through a stream: a NUL in the text must not cut it short.
GMimeObject* text_part(const char* subtype, std::string_view text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  set_content(GMIME_PART(part), text);
  g_mime_text_part_set_charset(part, "utf-8");
  use_best_encoding(GMIME_PART(part));
  return GMIME_OBJECT(part);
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
  set_content(part, a.content);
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

void add_mailboxes(InternetAddressList* list, const std::vector<Mailbox>& mailboxes) {
  for (const Mailbox& m : mailboxes) {
    GPtr<InternetAddress> a(
        internet_address_mailbox_new(m.name.empty() ? nullptr : m.name.c_str(), m.address.c_str()));
    internet_address_list_add(list, a.get());
  }
}

}  // namespace

std::string new_message_id() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 36;
  // Random bytes a block at a time; rejection sampling keeps every character
  // equally likely, so a block may run out and be refilled.
  std::array<unsigned char, 64> pool{};
  std::size_t next = pool.size();
  std::string id = "<";
  while (id.size() < 1 + kLength) {
    if (next == pool.size()) {
      if (!platform::fill_random(pool)) {
        for (auto& b : pool) b = static_cast<unsigned char>(g_random_int());
      }
      next = 0;
    }
    const unsigned char b = pool[next++];
    if (b < 248) id += kAlphabet[b % kAlphabet.size()];
  }
  id += "@localhost>";
  return id;
}

std::expected<std::string, MailError> build_compose_mime(const ComposeRequest& r) {
  if (text::has_line_break(r.subject) || text::has_line_break(r.display_name)) {
    return std::unexpected(invalid());
  }
  if (r.subject.size() > kMaxSubjectBytes || r.body.size() > kMaxBodyBytes) {
    return std::unexpected(invalid());
  }
  auto sender = parse_single_mailbox(r.email);
  if (!sender || !sender->name.empty()) return std::unexpected(invalid());

  mail::ensure_gmime_initialised();
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  {
    const std::string name = text::utf8_lossy(r.display_name);
    GPtr<InternetAddress> from(internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(),
                                                            sender->address.c_str()));
    internet_address_list_add(g_mime_message_get_from(message.get()), from.get());
  }
  const std::string subject = text::utf8_lossy(r.subject);
  g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
  const std::string id = new_message_id();
  g_mime_message_set_message_id(message.get(), id.substr(1, id.size() - 2).c_str());

  bool any_recipient = false;
  const std::pair<std::string_view, GMimeAddressType> fields[] = {{r.to, GMIME_ADDRESS_TYPE_TO},
                                                                  {r.cc, GMIME_ADDRESS_TYPE_CC},
                                                                  {r.bcc, GMIME_ADDRESS_TYPE_BCC}};
  for (const auto& [value, type] : fields) {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) continue;
    auto list = parse_address_list(trimmed);
    if (!list) return std::unexpected(list.error());
    add_mailboxes(g_mime_message_get_addresses(message.get(), type), *list);
    any_recipient = true;
  }

  GPtr<GMimeObject> body;
  if (r.html) {
    const std::string html = mail::block_remote_images(r.body);
    const std::string plain = mail::decode_html_entities(html);
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    GPtr<GMimeObject> plain_part(text_part("plain", plain));
    GPtr<GMimeObject> html_part(text_part("html", html));
    g_mime_multipart_add(alternative.get(), plain_part.get());
    g_mime_multipart_add(alternative.get(), html_part.get());
    body.reset(GMIME_OBJECT(alternative.release()));
  } else {
    body.reset(text_part("plain", r.body));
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
  g_mime_message_set_mime_part(message.get(), body.get());
  {
    GDateTime* now = g_date_time_new_now_utc();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
  }
  g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);

  std::unique_ptr<GMimeFormatOptions, FormatDeleter> format(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(format.get(), GMIME_NEWLINE_FORMAT_DOS);
  std::unique_ptr<char, GFree> bytes(
      g_mime_object_to_string(GMIME_OBJECT(message.get()), format.get()));
  if (!bytes) return std::unexpected(MailError::internal("MIME serialization failed"));
  std::string out(bytes.get());
  if (!text::is_valid_utf8(out)) {
    return std::unexpected(MailError::internal("MIME serialization failed"));
  }
  return out;
}

}  // namespace kiv::smtp
