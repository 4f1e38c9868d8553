#include "mail-core/content/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KIV_MIME_AVX2 1
#endif

#include "base/text.h"
#include "mail-core/content/charset.h"
#include "mail-core/content/mime_header.h"
#include "mail-core/content/mime_header_block.h"
#include "mail-core/content/mime_nesting.h"
#include "mail-core/content/quoted_printable.h"
#include "mail-core/content/text_extract.h"

namespace kiv::mail {
namespace {

constexpr std::string_view kParseFailure = "failed to parse MIME";
constexpr std::size_t kPreviewLength = 200;
// Deeper nesting than this is not mail but an attack on the parser; parts
// below it are left out, and the parser never builds them.
constexpr int kMaxDepth = 64;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// A parsed message whose parts read the caller's bytes in place: the stream
// borrows `raw` (GMime only reads it), so `raw` must outlive the tree. A
// header block that runs into the text is ended first (a copy with a line
// break more), and so is a part's header block that runs into the part's
// content; `source()` is what offsets refer to from then on. When the
// nesting goes deeper than anything is read, the parser gets a copy of that
// with those levels made leaves; offsets are the same in both.
class SourceTree {
 public:
  explicit SourceTree(std::string_view raw)
      : raw_(raw),
        ended_(end_header_block_at_stray_line(raw)),
        prepared_(prepare_for_parser(top_ended(), kMaxDepth)) {
    ensure_gmime_initialised();
    const std::string_view source =
        prepared_.flattened ? std::string_view(*prepared_.flattened) : this->source();
    auto* data = reinterpret_cast<guint8*>(const_cast<char*>(source.data()));
    buffer_ = g_byte_array_new_take(data, source.size());
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(buffer_));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // Leaf contents stay windows on the source, so offsets map back to it.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  }
  ~SourceTree() {
    message_.reset();                   // the last reader of the buffer
    g_byte_array_free(buffer_, FALSE);  // frees the wrapper, not the bytes
  }
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;

  GMimeMessage* message() const { return message_.get(); }
  // The message bytes that part offsets refer to.
  std::string_view source() const {
    return prepared_.ended ? std::string_view(*prepared_.ended) : top_ended();
  }

 private:
  std::string_view top_ended() const { return ended_ ? std::string_view(*ended_) : raw_; }

  std::string_view raw_;
  std::optional<std::string> ended_;
  PreparedSource prepared_;
  GByteArray* buffer_ = nullptr;
  GPtr<GMimeMessage> message_;
};

GMimeHeader* last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return nullptr;
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) return header;
  }
  return nullptr;
}

std::optional<std::string_view> last_raw_value(GMimeObject* object, const char* name) {
  GMimeHeader* header = last_header(object, name);
  if (header == nullptr) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(header);
  return std::string_view(raw != nullptr ? raw : "");
}

struct Mailbox {
  std::string name;
  std::string addr;
};

void flatten(InternetAddressList* list, std::vector<Mailbox>& out) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* name = internet_address_get_name(address);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      out.push_back({name != nullptr ? name : "", addr != nullptr ? addr : ""});
    }
  }
}

// A raw value our own pre-decoding leaves as it stands: one line (the line
// break that ends it aside) of printable ASCII without encoded words.
bool is_plain_field_text(std::string_view raw) {
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  for (const char c : raw)
    if (c < 0x20 || c > 0x7E) return false;
  return raw.find("=?") == std::string_view::npos;
}

// GMime reads a message's address and date fields as it parses. For a field
// that stands once and is plain text, what it read is what reading the
// field again would give, so its result is used as it stands.
bool read_by_gmime_as_is(GMimeObject* object, const char* name, std::string_view raw) {
  if (!GMIME_IS_MESSAGE(object) || !is_plain_field_text(raw)) return false;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  int count = 0;
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0 && count < 2; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) ++count;
  }
  return count == 1;
}

// The mailboxes of the last occurrence of an address header, groups
// flattened in order. GMime's own list, where it may be used, also spares
// building and freeing a second set of objects.
std::vector<Mailbox> addresses(GMimeObject* object, const char* header, GMimeAddressType type) {
  std::vector<Mailbox> out;
  const auto raw = last_raw_value(object, header);
  if (!raw) return out;
  if (read_by_gmime_as_is(object, header, *raw)) {
    flatten(g_mime_message_get_addresses(GMIME_MESSAGE(object), type), out);
    return out;
  }
  const std::string source = decode_address_source(*raw);
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, source.c_str()));
  if (list) flatten(list.get(), out);
  return out;
}

// `value` in decimal, with zeros in front up to `width` digits.
void append_padded(std::string& out, unsigned value, std::size_t width) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, '0');
  while (n > 0) out += digits[--n];
}

std::optional<std::string> rfc3339_date(GMimeObject* object) {
  const auto raw = last_raw_value(object, "Date");
  if (!raw) return std::nullopt;
  GDateTime* dt = nullptr;
  if (read_by_gmime_as_is(object, "Date", *raw)) {
    dt = g_mime_message_get_date(GMIME_MESSAGE(object));
    if (dt != nullptr) g_date_time_ref(dt);
  } else {
    dt = g_mime_utils_header_decode_date(decode_unstructured(*raw).c_str());
  }
  if (dt == nullptr) return std::nullopt;
  const GTimeSpan offset_us = g_date_time_get_utc_offset(dt);
  // GLib keeps every field in range (years 1 to 9999), so none is negative.
  std::string out;
  out.reserve(25);
  const auto field = [&](int value, std::size_t width, char after) {
    append_padded(out, static_cast<unsigned>(value), width);
    if (after != '\0') out += after;
  };
  field(g_date_time_get_year(dt), 4, '-');
  field(g_date_time_get_month(dt), 2, '-');
  field(g_date_time_get_day_of_month(dt), 2, 'T');
  field(g_date_time_get_hour(dt), 2, ':');
  field(g_date_time_get_minute(dt), 2, ':');
  field(g_date_time_get_second(dt), 2, '\0');
  g_date_time_unref(dt);
  const long long minutes = offset_us / G_TIME_SPAN_MINUTE;
  if (minutes == 0) {
    out += 'Z';
  } else {
    const long long magnitude = minutes < 0 ? -minutes : minutes;
    out += minutes < 0 ? '-' : '+';
    append_padded(out, static_cast<unsigned>(magnitude / 60), 2);
    out += ':';
    append_padded(out, static_cast<unsigned>(magnitude % 60), 2);
  }
  return out;
}

std::optional<std::string> message_id(GMimeObject* object) {
  const auto raw = last_raw_value(object, "Message-ID");
  if (!raw) return std::nullopt;
  const std::string text = decode_unstructured(*raw);
  // Of several identifiers in the field, the last one counts.
  GMimeReferences* refs = g_mime_references_parse(nullptr, text.c_str());
  std::optional<std::string> id;
  if (refs != nullptr) {
    const int n = g_mime_references_length(refs);
    if (n > 0) id = g_mime_references_get_message_id(refs, n - 1);
    g_mime_references_free(refs);
  }
  if (id) return id;
  std::string_view bare = kiv::text::trim(text);
  while (!bare.empty() && bare.front() == '<') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '>') bare.remove_suffix(1);
  return std::string(bare);
}

// ---- MIME structure -------------------------------------------------------

enum class Kind { kText, kHtml, kBinary, kMessage, kMultipart };

// A part's Content-Type and Content-Disposition (their last occurrences)
// with parameters decoded, and the media type it reads as. The structure
// walk and the attachment list ask for them many times per part, so they
// are read once and kept on the GMime object, which frees them with itself.
struct PartFields {
  std::optional<HeaderParameters> content_type;  // nothing: no such header
  std::optional<HeaderParameters> disposition;
  std::optional<std::string> mime_type;  // filled when first asked for
};

PartFields& part_fields(GMimeObject* object) {
  static const GQuark kPartFieldsQuark = g_quark_from_static_string("kiv-mail-part-fields");
  if (auto* kept = static_cast<PartFields*>(g_object_get_qdata(G_OBJECT(object), kPartFieldsQuark)))
    return *kept;
  auto* fields = new PartFields;
  if (const auto raw = last_raw_value(object, "Content-Type"))
    fields->content_type = parse_header_parameters(*raw);
  if (const auto raw = last_raw_value(object, "Content-Disposition"))
    fields->disposition = parse_header_parameters(*raw);
  g_object_set_qdata_full(G_OBJECT(object), kPartFieldsQuark, fields,
                          [](gpointer kept) { delete static_cast<PartFields*>(kept); });
  return *fields;
}

// The parameters of a Content-Type header whose value is no type/subtype
// pair ("text", "text/", nothing before the parameters); nothing for a valid
// or a missing one.
const HeaderParameters* invalid_content_type(GMimeObject* object) {
  const auto& parsed = part_fields(object).content_type;
  if (!parsed) return nullptr;
  const std::string_view value = parsed->value;
  const std::size_t slash = value.find('/');
  if (slash != std::string_view::npos && !kiv::text::trim(value.substr(0, slash)).empty() &&
      !kiv::text::trim(value.substr(slash + 1)).empty()) {
    return nullptr;
  }
  return &*parsed;
}

// A multipart whose Content-Type names no boundary: the parser keeps all of
// its content as the prologue, which is read as plain text.
bool is_boundaryless_multipart(GMimeObject* object) {
  if (!GMIME_IS_MULTIPART(object)) return false;
  const auto& parameters = part_fields(object).content_type;
  if (!parameters) return true;
  const std::string* boundary = parameters->find("boundary");
  return boundary == nullptr || boundary->empty();
}

std::string read_mime_type(GMimeObject* object) {
  if (is_boundaryless_multipart(object)) return "text/plain";
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (ct == nullptr) return "text/plain";
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* subtype = g_mime_content_type_get_media_subtype(ct);
  std::string mime = type != nullptr ? type : "text";
  mime += '/';
  mime += subtype != nullptr ? subtype : "plain";
  for (char& c : mime)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // GMime reads an invalid Content-Type as application/octet-stream; RFC
  // 2045 (5.2) reads it as plain text, as common readers do.
  if (mime == "application/octet-stream" && invalid_content_type(object)) return "text/plain";
  return mime;
}

const std::string& mime_type_of(GMimeObject* object) {
  PartFields& fields = part_fields(object);
  if (!fields.mime_type) fields.mime_type = read_mime_type(object);
  return *fields.mime_type;
}

Kind kind_of(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object) && !is_boundaryless_multipart(object)) return Kind::kMultipart;
  if (GMIME_IS_MESSAGE_PART(object)) return Kind::kMessage;
  const std::string& type = mime_type_of(object);
  if (type == "message/rfc822" || type == "message/global") return Kind::kMessage;
  if (type == "text/html") return Kind::kHtml;
  if (type.starts_with("text/")) return Kind::kText;
  return Kind::kBinary;
}

// The filename parameter of Content-Disposition, else the name parameter
// of Content-Type; nothing when neither exists.
std::optional<std::string> part_name(GMimeObject* object) {
  const PartFields& fields = part_fields(object);
  if (fields.disposition) {
    if (const std::string* name = fields.disposition->find("filename")) return *name;
  }
  if (fields.content_type) {
    if (const std::string* name = fields.content_type->find("name")) return *name;
  }
  return std::nullopt;
}

bool is_attachment_disposition(GMimeObject* object) {
  const auto& disposition = part_fields(object).disposition;
  return disposition && text::ascii_lower(disposition->value) == "attachment";
}

bool is_inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

struct AttachmentRef {
  GMimeObject* part;
  std::vector<std::string> boundaries;  // of the enclosing multiparts
  std::string id;                       // the part's section number
};

struct Structure {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<AttachmentRef> attachments;
  // Multiparts without a boundary (plain text), where they stand.
  std::vector<AttachmentRef> boundaryless;
};

std::vector<GMimeObject*> children_of(GMimeObject* object) {
  std::vector<GMimeObject*> out;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const int n = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < n; ++i) out.push_back(g_mime_multipart_get_part(multipart, i));
  return out;
}

// Body and attachment selection as JMAP defines it (RFC 8621 4.1.4), with
// one change: inline media always count as attachments as well, so cid
// images reach the attachment list.
class StructureWalker {
 public:
  explicit StructureWalker(Structure& out) : out_(out) {}

  // The body of a message whose parts are numbered under `prefix` (IMAP
  // section numbers: a message's multipart body has no number of its own,
  // a single-part body is `prefix`.1). A body that is itself one message,
  // as some servers send a forward, reads as that message: its text is the
  // text, and the attached message stays an attachment.
  void walk_body(GMimeObject* body, const std::string& prefix, std::vector<GMimeObject*>* html,
                 std::vector<GMimeObject*>* text, int depth) {
    if (depth > kMaxDepth) return;
    if (kind_of(body) == Kind::kMultipart) {
      walk_multipart(body, prefix, false, html, text, depth);
      return;
    }
    if (GMIME_IS_MESSAGE_PART(body)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(body));
      GMimeObject* inner_body = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr;
      if (inner_body != nullptr) {
        const std::string id = section(prefix, 0);
        attach(body, id);
        walk_body(inner_body, id, html, text, depth + 1);
        return;
      }
    }
    walk({body}, "mixed", false, html, text, depth, prefix);
  }

 private:
  static std::string section(const std::string& prefix, std::size_t index) {
    std::string number = std::to_string(index + 1);
    return prefix.empty() ? number : prefix + '.' + number;
  }

  void walk_multipart(GMimeObject* part, const std::string& prefix, bool in_alternative,
                      std::vector<GMimeObject*>* html, std::vector<GMimeObject*>* text, int depth) {
    const std::string& type = mime_type_of(part);
    const std::string sub = type.substr(type.find('/') + 1);
    const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(part));
    boundaries_.push_back(boundary != nullptr ? boundary : "");
    walk(children_of(part), sub, in_alternative || sub == "alternative", html, text, depth + 1,
         prefix);
    boundaries_.pop_back();
  }

  void walk(const std::vector<GMimeObject*>& parts, std::string_view multipart_type,
            bool in_alternative, std::vector<GMimeObject*>* html, std::vector<GMimeObject*>* text,
            int depth, const std::string& prefix) {
    if (depth > kMaxDepth) return;
    const long text_length = text != nullptr ? static_cast<long>(text->size()) : -1;
    const long html_length = html != nullptr ? static_cast<long>(html->size()) : -1;

    for (std::size_t i = 0; i < parts.size(); ++i) {
      GMimeObject* part = parts[i];
      const std::string id = section(prefix, i);
      if (kind_of(part) == Kind::kMultipart) {
        walk_multipart(part, id, in_alternative, html, text, depth);
        continue;
      }
      if (is_boundaryless_multipart(part)) out_.boundaryless.push_back({part, boundaries_, id});
      const std::string& type = mime_type_of(part);
      const bool media = is_inline_media(type);
      const bool inline_part =
          !is_attachment_disposition(part) &&
          (type == "text/plain" || type == "text/html" || media) &&
          (i == 0 || (multipart_type != "related" && (media || !has_name(part))));
      if (!inline_part) {
        attach(part, id);
        continue;
      }
      if (multipart_type == "alternative") {
        if (type == "text/plain" && text != nullptr) {
          text->push_back(part);
        } else if (type == "text/html" && html != nullptr) {
          html->push_back(part);
        } else {
          attach(part, id);
        }
        continue;
      }
      if (in_alternative) {
        if (type == "text/plain") html = nullptr;
        if (type == "text/html") text = nullptr;
      }
      if (text != nullptr) text->push_back(part);
      if (html != nullptr) html->push_back(part);
      if (media) attach(part, id);
    }

    if (multipart_type == "alternative" && text != nullptr && html != nullptr) {
      if (text_length == static_cast<long>(text->size()) &&
          html_length != static_cast<long>(html->size())) {
        for (auto j = static_cast<std::size_t>(html_length); j < html->size(); ++j)
          text->push_back((*html)[j]);
      }
      if (html_length == static_cast<long>(html->size()) &&
          text_length != static_cast<long>(text->size())) {
        for (auto j = static_cast<std::size_t>(text_length); j < text->size(); ++j)
          html->push_back((*text)[j]);
      }
    }
  }

  static bool has_name(GMimeObject* part) {
    const auto name = part_name(part);
    return name && !name->empty();
  }

  void attach(GMimeObject* part, const std::string& id) {
    out_.attachments.push_back({part, boundaries_, id});
  }

  Structure& out_;
  std::vector<std::string> boundaries_;
};

Structure structure_of(GMimeMessage* message) {
  Structure s;
  GMimeObject* body = g_mime_message_get_mime_part(message);
  if (body == nullptr) return s;
  StructureWalker(s).walk_body(body, "", &s.html, &s.text, 0);
  return s;
}

// ---- part contents --------------------------------------------------------

// The still-encoded bytes of a leaf part. The parser keeps them as a window
// on its copy of the source, so no copy is needed to reach them.
std::optional<std::string_view> encoded_window(GMimeStream* stream) {
  if (!GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (buffer == nullptr) return std::nullopt;
  const gint64 size = static_cast<gint64>(buffer->len);
  const gint64 begin = std::clamp<gint64>(stream->bound_start, 0, size);
  const gint64 end =
      stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, begin, size);
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + begin,
                          static_cast<std::size_t>(end - begin));
}

// The transfer-decoded content of a leaf part: a view on the source when it
// is not transfer-encoded, else on `scratch`, which holds the decoded bytes.
std::string_view decoded_view(GMimeObject* object, std::string& scratch) {
  if (is_boundaryless_multipart(object)) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(object));
    return prologue != nullptr ? std::string_view(prologue) : std::string_view();
  }
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (content == nullptr) return {};
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  const bool transfer_encoded = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                                encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                                encoding == GMIME_CONTENT_ENCODING_UUENCODE;
  if (const auto window = encoded_window(g_mime_data_wrapper_get_stream(content))) {
    if (!transfer_encoded) return *window;
    if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
      scratch.resize(window->size() + 16);
      scratch.resize(decode_quoted_printable(*window, scratch.data()));
      return scratch;
    }
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    scratch.resize(g_mime_encoding_outlen(&state, window->size()) + 16);
    std::size_t n = g_mime_encoding_step(&state, window->data(), window->size(), scratch.data());
    n += g_mime_encoding_flush(&state, window->data() + window->size(), 0, scratch.data() + n);
    scratch.resize(n);
    return scratch;
  }
  GPtr<GMimeStream> sink(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, sink.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  scratch.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return scratch;
}

// 1 for a base64 alphabet symbol; `bad` set for anything that is neither
// a symbol nor a line break. Branch-free so that blocks vectorise.
inline unsigned char base64_symbol(unsigned char c, unsigned char& bad) {
  const auto letter = static_cast<unsigned char>(static_cast<unsigned char>((c | 0x20) - 'a') < 26);
  const auto digit = static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10);
  const auto symbol = static_cast<unsigned char>(letter | digit | (c == '+') | (c == '/'));
  bad |= static_cast<unsigned char>((symbol | (c == '\r') | (c == '\n')) ^ 1);
  return symbol;
}

// Alphabet symbols in `data`; `bad` when anything else but line breaks is
// there. Attachments are mostly base64, so this runs over most bytes.
std::uint64_t count_base64_symbols_portable(std::string_view data, bool& bad) {
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::uint64_t symbols = 0;
  unsigned char damaged = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    unsigned char block = 0;  // at most 64: fits the byte lanes
    for (std::size_t j = 0; j < 64; ++j) block += base64_symbol(s[i + j], damaged);
    symbols += block;
  }
  for (; i < n; ++i) symbols += base64_symbol(s[i], damaged);
  bad = damaged != 0;
  return symbols;
}

// The alphabet symbols of base64 content up to its first "=" (where the
// padding begins; `end` is set there, or to the size), and `bad` when
// anything else but line breaks stands before it.
std::uint64_t count_base64_symbols_portable(std::string_view data, std::size_t& end, bool& bad) {
  end = std::min(data.find('='), data.size());
  return count_base64_symbols_portable(data.substr(0, end), bad);
}

#ifdef KIV_MIME_AVX2
// The same, 32 bytes at a time in one pass: the class bits of a byte's high
// nibble meet those of its low nibble exactly for the symbols and the line
// breaks (bit 1: "\r" "\n"; 2: "+" "/"; 4: digits; 8: letters from 0x41 and
// 0x61; 16: letters from 0x50 and 0x70), and with no "=" or damage every
// byte that is no line break is a symbol.
__attribute__((target("avx2"))) std::uint64_t count_base64_symbols_avx2(std::string_view data,
                                                                        std::size_t& end,
                                                                        bool& bad) {
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const __m256i high_classes = _mm256_setr_epi8(1, 0, 2, 4, 8, 16, 8, 16, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                                0, 2, 4, 8, 16, 8, 16, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_classes =
      _mm256_setr_epi8(0x14, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x19, 0x0A, 0x08,
                       0x09, 0x08, 0x0A, 0x14, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C,
                       0x19, 0x0A, 0x08, 0x09, 0x08, 0x0A);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i damaged = _mm256_setzero_si256();
  std::uint64_t line_breaks = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('='))) != 0) break;
    const __m256i high =
        _mm256_shuffle_epi8(high_classes, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
    const __m256i low = _mm256_shuffle_epi8(low_classes, _mm256_and_si256(c, nibble));
    damaged = _mm256_or_si256(
        damaged, _mm256_cmpeq_epi8(_mm256_and_si256(high, low), _mm256_setzero_si256()));
    const __m256i line_break = _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('\r')),
                                               _mm256_cmpeq_epi8(c, _mm256_set1_epi8('\n')));
    line_breaks += static_cast<unsigned>(
        std::popcount(static_cast<unsigned>(_mm256_movemask_epi8(line_break))));
  }
  // The block that holds the first "=", or the bytes after the last block.
  bool tail_bad = false;
  std::size_t tail_end = 0;
  const std::uint64_t tail = count_base64_symbols_portable(data.substr(i), tail_end, tail_bad);
  end = i + tail_end;
  bad = _mm256_testz_si256(damaged, damaged) == 0 || tail_bad;
  return i - line_breaks + tail;
}
#endif

std::uint64_t count_base64_symbols(std::string_view data, std::size_t& end, bool& bad) {
#ifdef KIV_MIME_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return count_base64_symbols_avx2(data, end, bad);
#endif
  return count_base64_symbols_portable(data, end, bad);
}

// The decoded size of well-formed base64 content, counted without decoding
// (what the decoder would produce); nothing when the content is damaged in
// any way, so that the decoder decides.
std::optional<std::uint64_t> clean_base64_size(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (content == nullptr ||
      g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) {
    return std::nullopt;
  }
  const auto window = encoded_window(g_mime_data_wrapper_get_stream(content));
  if (!window) return std::nullopt;
  // Up to the first "=": alphabet and line breaks only. After it: padding
  // and line breaks only.
  std::size_t padding_at = 0;
  bool bad = false;
  const std::uint64_t symbols = count_base64_symbols(*window, padding_at, bad);
  if (bad) return std::nullopt;
  std::uint64_t padding = 0;
  for (const char ch : window->substr(padding_at)) {
    if (ch == '=') {
      ++padding;
    } else if (ch != '\r' && ch != '\n') {
      return std::nullopt;
    }
  }
  if (padding > 2 || (symbols + padding) % 4 != 0) return std::nullopt;
  return (symbols + padding) / 4 * 3 - padding;
}

std::string decoded_bytes(GMimeObject* object) {
  std::string scratch;
  const std::string_view view = decoded_view(object, scratch);
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

std::string charset_of(GMimeObject* object) {
  if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset"))
    return charset;
  // GMime keeps no parameters of an invalid Content-Type, which is still
  // read as text in the charset it names.
  if (const auto invalid = invalid_content_type(object)) {
    if (const std::string* charset = invalid->find("charset")) return *charset;
  }
  return {};
}

std::string decoded_text(GMimeObject* object) {
  std::string scratch;
  const std::string_view view = decoded_view(object, scratch);
  // Transfer-decoded bytes are owned already; a view on the source is
  // copied once, while its charset is checked.
  if (view.data() == scratch.data()) return decode_charset(std::move(scratch), charset_of(object));
  return decode_charset_view(view, charset_of(object));
}

// The first line start at or after `from` (itself one) where a line of one
// of `boundaries` begins. Such a line begins with "-", which is rare in
// content, so the search runs on memchr rather than line by line.
std::size_t line_start_boundary(std::string_view raw, std::size_t from,
                                const std::vector<std::string>& boundaries) {
  std::size_t p = from;
  while (p < raw.size()) {
    const void* dash = std::memchr(raw.data() + p, '-', raw.size() - p);
    if (dash == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const char*>(dash) - raw.data());
    if ((p == from || raw[p - 1] == '\n') && raw.compare(p, 2, "--") == 0) {
      for (const std::string& b : boundaries)
        if (!b.empty() && raw.compare(p + 2, b.size(), b) == 0) return p;
    }
    ++p;
  }
  return raw.size();
}

std::string serialised(GMimeMessage* inner) {
  if (inner == nullptr) return {};
  char* text = g_mime_object_to_string(GMIME_OBJECT(inner), nullptr);
  std::string out(text != nullptr ? text : "");
  g_free(text);
  return out;
}

// Where a part's content stands in the source (an attached message, a
// multipart without a boundary): from after its header block to the
// boundary that ends it. Nothing when the part carries no headers to start
// from.
std::optional<std::string_view> part_content_range(const AttachmentRef& ref, std::string_view raw) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(ref.part);
  const int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  const gint64 offset =
      count > 0 ? g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, count - 1))
                : -1;
  if (offset < 0 || static_cast<std::size_t>(offset) > raw.size()) return std::nullopt;
  std::size_t start = raw.size();
  for (std::size_t i = static_cast<std::size_t>(offset); i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    if (i + 1 < raw.size() && raw[i + 1] == '\n') {
      start = i + 2;
      break;
    }
    if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') {
      start = i + 3;
      break;
    }
  }
  std::size_t end = line_start_boundary(raw, start, ref.boundaries);
  // The line break before a boundary belongs to the boundary.
  if (end < raw.size()) {
    if (end > start && raw[end - 1] == '\n') --end;
    if (end > start && raw[end - 1] == '\r') --end;
  }
  return raw.substr(start, end - start);
}

// The content of a multipart without a boundary as it stands in the
// source; the parser's prologue (line breaks made line feeds) when the
// part carries no headers to find it by.
std::string boundaryless_content(const AttachmentRef& ref, std::string_view raw) {
  if (const auto range = part_content_range(ref, raw)) return std::string(*range);
  return decoded_bytes(ref.part);
}

// The bytes of an attached message exactly as they stand in the source; a
// transfer-encoded one (a leaf to the parser) decoded.
std::string attached_message_source(const AttachmentRef& ref, std::string_view raw) {
  if (!GMIME_IS_MESSAGE_PART(ref.part)) return decoded_bytes(ref.part);
  if (const auto range = part_content_range(ref, raw)) return std::string(*range);
  return serialised(g_mime_message_part_get_message(GMIME_MESSAGE_PART(ref.part)));
}

// A saved file holds the part's octets: text parts are not converted from
// their charset, so a GBK or UTF-16 file (or one with bytes invalid in its
// charset) is written unchanged.
std::string attachment_content(const AttachmentRef& ref, std::string_view raw) {
  if (is_boundaryless_multipart(ref.part)) return boundaryless_content(ref, raw);
  switch (kind_of(ref.part)) {
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kBinary:
      return decoded_bytes(ref.part);
    case Kind::kMessage:
      return attached_message_source(ref, raw);
    case Kind::kMultipart:
      return {};
  }
  return {};
}

// The size of attachment_content without building it where that can be
// avoided: attachments are mostly large, and only their size is kept.
std::uint64_t attachment_size(const AttachmentRef& ref, std::string_view raw) {
  thread_local std::string scratch;
  if (is_boundaryless_multipart(ref.part)) return boundaryless_content(ref, raw).size();
  switch (kind_of(ref.part)) {
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kBinary:
      if (const auto size = clean_base64_size(ref.part)) return *size;
      return decoded_view(ref.part, scratch).size();
    case Kind::kMessage:
      if (GMIME_IS_MESSAGE_PART(ref.part)) {
        if (const auto range = part_content_range(ref, raw)) return range->size();
      }
      return attached_message_source(ref, raw).size();
    case Kind::kMultipart:
      return 0;
  }
  return 0;
}

ParsedAttachment describe_attachment(const AttachmentRef& ref, std::string_view raw) {
  ParsedAttachment a;
  a.filename = part_name(ref.part).value_or("attachment");
  a.mime = "application/octet-stream";
  if (const auto& type_field = part_fields(ref.part).content_type) {
    const std::string value = text::ascii_lower(type_field->value);
    const auto slash = value.find('/');
    const std::string_view type = kiv::text::trim(std::string_view(value).substr(0, slash));
    const std::string_view subtype =
        slash == std::string::npos ? std::string_view{}
                                   : kiv::text::trim(std::string_view(value).substr(slash + 1));
    if (!type.empty())
      a.mime = subtype.empty() ? std::string(type) : std::string(type) + '/' + std::string(subtype);
  }
  if (const auto cid_raw = last_raw_value(ref.part, "Content-ID")) {
    const std::string text = decode_unstructured(*cid_raw);
    std::string_view cid = kiv::text::trim(text);
    if (!cid.empty()) {
      while (!cid.empty() && (cid.front() == '<' || cid.front() == '>')) cid.remove_prefix(1);
      while (!cid.empty() && (cid.back() == '<' || cid.back() == '>')) cid.remove_suffix(1);
      a.cid = std::string(cid);
    }
  }
  a.size = attachment_size(ref, raw);
  a.dangerous = is_dangerous_filename(a.filename);
  a.id = ref.id;
  return a;
}

}  // namespace

void ensure_gmime_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool is_dangerous_filename(std::string_view filename) {
  static constexpr std::string_view kExtensions[] = {".exe", ".scr", ".bat", ".cmd", ".com", ".pif",
                                                     ".vbs", ".vbe", ".js",  ".jse", ".wsf", ".hta",
                                                     ".lnk", ".jar", ".ps1", ".msi"};
  const auto ends_executable = [&](std::string_view lower) {
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
  };
  // A name in ASCII, as nearly all are, is lowered here: GLib lowers it
  // the same, and its C string ends at a NUL. Neither mark that flips the
  // display can stand in it.
  if (text::is_ascii(filename)) {
    return ends_executable(text::ascii_lower(filename.substr(0, filename.find('\0'))));
  }
  const std::string valid = repair_utf8(filename);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  const bool executable = ends_executable(lowered);
  g_free(lowered);
  if (executable) return true;
  // U+202E and U+202D flip how the rest of the name displays.
  return filename.find("\xE2\x80\xAE") != std::string_view::npos ||
         filename.find("\xE2\x80\xAD") != std::string_view::npos;
}

std::expected<bool, MimeParseError> first_to_has_address(std::string_view raw) {
  const SourceTree tree(raw);
  if (tree.message() == nullptr) return std::unexpected(MimeParseError{std::string(kParseFailure)});
  const std::vector<Mailbox> to =
      addresses(GMIME_OBJECT(tree.message()), "To", GMIME_ADDRESS_TYPE_TO);
  return !to.empty() && !to.front().addr.empty();
}

std::expected<ParsedMessage, MimeParseError> parse_message_summary(std::string_view raw) {
  const SourceTree tree(raw);
  if (tree.message() == nullptr) return std::unexpected(MimeParseError{std::string(kParseFailure)});
  GMimeObject* top = GMIME_OBJECT(tree.message());

  ParsedMessage pm;
  if (const auto subject = last_raw_value(top, "Subject"))
    pm.subject = decode_unstructured(*subject);

  const std::vector<Mailbox> from = addresses(top, "From", GMIME_ADDRESS_TYPE_FROM);
  if (!from.empty()) {
    pm.from_name = from.front().name;
    pm.from_addr = from.front().addr;
  }
  for (const Mailbox& m : addresses(top, "To", GMIME_ADDRESS_TYPE_TO)) {
    if (m.addr.empty()) continue;
    if (!pm.to.empty()) pm.to += ", ";
    pm.to += m.addr;
  }
  pm.date = rfc3339_date(top);
  pm.message_id = message_id(top);
  if (const std::vector<Mailbox> reply = addresses(top, "Reply-To", GMIME_ADDRESS_TYPE_REPLY_TO);
      !reply.empty() && !reply.front().addr.empty()) {
    pm.reply_to = reply.front().addr;
  }

  const Structure s = structure_of(tree.message());
  if (!s.html.empty() && kind_of(s.html.front()) == Kind::kHtml) {
    pm.html = decoded_text(s.html.front());
  }
  if (!s.text.empty()) {
    GMimeObject* first = s.text.front();
    switch (kind_of(first)) {
      case Kind::kText: {
        const auto boundaryless = std::find_if(s.boundaryless.begin(), s.boundaryless.end(),
                                               [&](const auto& ref) { return ref.part == first; });
        pm.text = boundaryless == s.boundaryless.end()
                      ? decoded_text(first)
                      : decode_charset(boundaryless_content(*boundaryless, tree.source()),
                                       charset_of(first));
        break;
      }
      case Kind::kHtml:
        // In an HTML-only message the same part is also the HTML body,
        // already decoded.
        pm.text = pm.html && first == s.html.front() ? render_html_text(*pm.html)
                                                     : render_html_text(decoded_text(first));
        pm.text_from_html = true;
        break;
      default:
        break;
    }
  }
  for (const AttachmentRef& ref : s.attachments)
    pm.attachments.push_back(describe_attachment(ref, tree.source()));

  if (pm.text) {
    const std::string_view text = *pm.text;
    pm.preview = kiv::text::collapse_white_space(
        text.substr(0, kiv::text::take_chars(text, kPreviewLength).size()));
  }
  return pm;
}

std::optional<std::string> extract_attachment_by_filename(std::string_view raw,
                                                          std::string_view filename) {
  const SourceTree tree(raw);
  if (tree.message() == nullptr) return std::nullopt;
  const Structure s = structure_of(tree.message());
  for (const AttachmentRef& ref : s.attachments) {
    const auto name = part_name(ref.part);
    if (name && *name == filename) return attachment_content(ref, tree.source());
  }
  return std::nullopt;
}

std::optional<std::string> extract_attachment_by_id(std::string_view raw, std::string_view id) {
  const SourceTree tree(raw);
  if (tree.message() == nullptr) return std::nullopt;
  const Structure s = structure_of(tree.message());
  for (const AttachmentRef& ref : s.attachments)
    if (ref.id == id) return attachment_content(ref, tree.source());
  return std::nullopt;
}

namespace {

void collect_parts(GMimeObject* object, int depth, std::vector<GMimeObject*>& out) {
  if (object == nullptr || depth > kMaxDepth) return;
  out.push_back(object);
  if (kind_of(object) != Kind::kMultipart) return;
  for (GMimeObject* child : children_of(object)) collect_parts(child, depth + 1, out);
}

std::vector<std::pair<std::string, std::string>> header_lines(GMimeObject* object) {
  std::vector<std::pair<std::string, std::string>> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return out;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    const char* value = g_mime_header_get_raw_value(header);
    out.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
  }
  return out;
}

}  // namespace

std::optional<std::vector<MimePartView>> list_message_parts(
    std::string_view raw, bool (*wanted)(const MimePartView& part)) {
  const SourceTree tree(raw);
  if (tree.message() == nullptr) return std::nullopt;
  const Structure s = structure_of(tree.message());
  std::vector<GMimeObject*> objects;
  collect_parts(g_mime_message_get_mime_part(tree.message()), 0, objects);
  std::vector<MimePartView> out;
  out.reserve(objects.size());
  for (GMimeObject* object : objects) {
    MimePartView view;
    view.headers = header_lines(object);
    const auto attached =
        std::find_if(s.attachments.begin(), s.attachments.end(),
                     [&](const AttachmentRef& ref) { return ref.part == object; });
    view.attachment = attached != s.attachments.end();
    const Kind kind = kind_of(object);
    if (kind == Kind::kText || kind == Kind::kHtml) {
      view.kind = MimePartView::Kind::Text;
    } else if (kind == Kind::kBinary && view.attachment) {
      view.kind = MimePartView::Kind::Attached;
    }
    if (wanted(view)) {
      if (view.kind == MimePartView::Kind::Text) view.content = decoded_text(object);
      if (view.kind == MimePartView::Kind::Attached) {
        view.content = attachment_content(*attached, tree.source());
      }
    }
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace kiv::mail
