#include "mail-smtp/outgoing_message.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "mail-core/content/mime.h"

namespace kiv::smtp {
namespace {

// RFC 5322 specials other than the angle brackets, which are removed.
bool needs_quoting(std::string_view s) {
  return s.find_first_of("()[]:;@\\,.\"") != std::string_view::npos;
}

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct GFree {
  void operator()(char* p) const { g_free(p); }
};

// Encoded words are at most 75 characters and separated by single spaces;
// putting each on its own line keeps every header line short.
std::string fold_encoded_words(std::string_view encoded) {
  std::string out;
  for (char c : encoded) {
    if (c == ' ') {
      out += "\r\n ";
    } else {
      out += c;
    }
  }
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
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

std::expected<void, MailError> check_header_texts(std::string_view to, std::string_view cc,
                                                  std::string_view subject) {
  if (text::has_line_break(to) || text::has_line_break(cc) || text::has_line_break(subject)) {
    return std::unexpected(
        MailError::invalid_argument("mail headers must not contain line breaks"));
  }
  return {};
}

std::expected<void, MailError> check_sender_texts(const AccountConfig& account) {
  if (text::has_line_break(account.email) || text::has_line_break(account.displayName)) {
    return std::unexpected(MailError::invalid_argument("sender must not contain line breaks"));
  }
  return {};
}

std::string format_message_date(std::int64_t unix_seconds) {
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

std::string format_sender(std::string_view display_name, std::string_view email) {
  std::string name;
  for (char c : display_name) {
    if (c != '<' && c != '>') name += c;
  }
  std::string phrase;
  if (!text::is_ascii(name)) {
    mail::ensure_gmime_initialised();
    std::unique_ptr<char, GFree> encoded(
        g_mime_utils_header_encode_phrase(nullptr, text::utf8_lossy(name).c_str(), "utf-8"));
    phrase = encoded ? fold_encoded_words(encoded.get()) : name;
  } else if (needs_quoting(name)) {
    phrase = quoted_string(name);
  } else {
    phrase = std::move(name);
  }
  return fmt::format("{} <{}>", phrase, email);
}

std::string format_subject(std::string_view subject) {
  if (text::is_ascii(subject)) return std::string(subject);
  mail::ensure_gmime_initialised();
  std::unique_ptr<char, GFree> encoded(
      g_mime_utils_header_encode_text(nullptr, text::utf8_lossy(subject).c_str(), "utf-8"));
  return encoded ? fold_encoded_words(encoded.get()) : std::string(subject);
}

std::expected<std::string, MailError> build_plain_message(const AccountConfig& account,
                                                          const PlainMessageRequest& request,
                                                          std::int64_t unix_seconds) {
  if (auto ok = check_header_texts(request.to, request.cc, request.subject); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_sender_texts(account); !ok) return std::unexpected(ok.error());
  std::string raw;
  raw.reserve(request.body.size() + 512);
  raw += "From: " + format_sender(account.displayName, account.email) + "\r\n";
  raw += "To: ";
  raw += request.to;
  raw += "\r\n";
  if (const std::string_view cc = text::trim(request.cc); !cc.empty()) {
    raw += "Cc: ";
    raw += cc;
    raw += "\r\n";
  }
  raw += "Subject: " + format_subject(request.subject) + "\r\n";
  raw += "Date: " + format_message_date(unix_seconds) + "\r\n";
  raw += "MIME-Version: 1.0\r\n";
  raw += "Content-Type: text/plain; charset=UTF-8\r\n";
  raw += "Content-Transfer-Encoding: 8bit\r\n";
  raw += "\r\n";
  raw += request.body;
  return raw;
}

}  // namespace kiv::smtp
