/*
 * Builds a mail message through GMime objects and serialises it to a string. The writer owns one
 * GMime message; the setters change it in place and format() writes out its current state. The
 * free functions supply ids, dates and text parts in the form the writer takes. GMime objects are
 * reference counted, so each GPtr here gives up just its own reference.
 */
#include "mail-smtp/message_writer.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "platform/random.h"

namespace kiv::smtp {
namespace {

// Format options are not a GObject, so they need their own free function instead of the unref in
// GPtr.
struct FormatDeleter {
  void operator()(GMimeFormatOptions* o) const { g_mime_format_options_free(o); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts from 0000-03-01, which puts the leap day at the end of a year, in eras of 400 years or
// 146097 days. For day 0, z becomes 719468: era 4, day of era 135080, year of era 369, so
// March-based year 1969. Day of year 306 gives mp 10 and day 1, hence month 1, and January belongs
// to the next year: 1 Jan 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero; the subtraction makes it round down for negative days, so -1
  // falls in era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string new_message_id() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 36;
  // Random bytes a block at a time; rejection sampling keeps every character
  // equally likely, so a block may run out and be refilled.
  std::array<unsigned char, 64> pool{};
  // Starting at the end marks the pool as used up, so the first turn fills it.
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
    // 248 is 4 times 62. Bytes 248 to 255 are dropped, since otherwise the first eight letters
    // would each have five source bytes instead of four.
    if (b < 248) id += kAlphabet[b % kAlphabet.size()];
  }
  id += "@localhost>";
  return id;
}

std::string format_message_date(std::int64_t unix_seconds) {
  // The table begins with Thursday because day 0 was one, so days % 7 indexes it directly. That
  // needs a day count that is not negative, which the clamp below ensures.
  static constexpr std::array<std::string_view, 7> kWeekdays{"Thu", "Fri", "Sat", "Sun",
                                                             "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[days % 7], date.day,
                     kMonths[date.month - 1], date.year, secs / 3600, secs / 60 % 60, secs % 60);
}

void set_part_content(GMimePart* part, std::string_view bytes) {
  // The wrapper and the part take their own references, so both local pointers may let go on
  // return.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

GPtr<GMimeObject> new_text_part(const char* subtype, std::string_view text, const char* charset) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  set_part_content(GMIME_PART(part), text);
  g_mime_text_part_set_charset(part, charset);
  return GPtr<GMimeObject>(GMIME_OBJECT(part));
}

MessageWriter::MessageWriter() {
  // GMime has to be initialised before the first of its objects is created.
  mail::ensure_gmime_initialised();
  message_.reset(g_mime_message_new(FALSE));
}

void MessageWriter::from(std::string_view display_name, std::string_view address) {
  recipients(GMIME_ADDRESS_TYPE_FROM, {{std::string(display_name), std::string(address)}});
}

void MessageWriter::recipients(GMimeAddressType field, const std::vector<Mailbox>& mailboxes) {
  // The list belongs to the message and is not released here. Mailboxes are appended, so a second
  // call for the same field adds to the first.
  InternetAddressList* list = g_mime_message_get_addresses(message_.get(), field);
  for (const Mailbox& m : mailboxes) {
    const std::string name = text::utf8_lossy(m.name);
    const std::string address = text::utf8_lossy(m.address);
    GPtr<InternetAddress> a(
        internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), address.c_str()));
    internet_address_list_add(list, a.get());
  }
}

void MessageWriter::subject(std::string_view subject) {
  g_mime_message_set_subject(message_.get(), text::utf8_lossy(subject).c_str(), "utf-8");
}

void MessageWriter::date(std::int64_t unix_seconds) {
  g_mime_object_set_header(GMIME_OBJECT(message_.get()), "Date",
                           format_message_date(unix_seconds).c_str(), nullptr);
}

void MessageWriter::message_id(std::string_view id) {
  // GMime writes the angle brackets itself, so "<abc@localhost>" is passed on as "abc@localhost";
  // otherwise they would appear twice.
  if (id.starts_with('<') && id.ends_with('>')) id = id.substr(1, id.size() - 2);
  g_mime_message_set_message_id(message_.get(), std::string(id).c_str());
}

void MessageWriter::body(GMimeObject* part) {
  g_mime_object_set_header(GMIME_OBJECT(message_.get()), "MIME-Version", "1.0", nullptr);
  // The message takes its own reference, and the caller still owns the one it passed in.
  g_mime_message_set_mime_part(message_.get(), part);
}

std::expected<std::string, mail::MailError> MessageWriter::format() const {
  std::unique_ptr<GMimeFormatOptions, FormatDeleter> options(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  // Through a stream: the length is GMime's count, not the first NUL.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message_.get()), options.get(), stream.get()) <
      0) {
    return std::unexpected(mail::MailError::internal("MIME serialization failed"));
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  // The byte array belongs to the stream, so its contents are copied before the stream is
  // released.
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  if (out.empty() || !text::is_valid_utf8(out)) {
    return std::unexpected(mail::MailError::internal("MIME serialization failed"));
  }
  return out;
}

}  // namespace kiv::smtp
