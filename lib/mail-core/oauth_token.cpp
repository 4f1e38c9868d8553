/*
 * Reads a token endpoint's HTTP answer from a byte stream and turns its JSON body into tokens.
 * read_token_http_response takes the status line and headers, then picks one of three ways to read
 * the body. Lines are read one byte at a time, so nothing beyond a line is consumed and the body
 * readers continue on the same stream. parse_token_response is a separate step on the returned
 * body. Transport and framing faults are network errors, while an answer that arrived but cannot
 * be used is an authentication error.
 */
#include "mail-core/oauth_token.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kiv::mail {
namespace {

using platform::ByteStream;
using platform::IoError;

MailError framing_invalid() { return MailError::network(std::string(kTokenFramingInvalid)); }

// Digits in `base` with at most one leading "+", the whole text, no overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  // std::from_chars accepts no plus sign, so one is removed here; a second one, or a minus, still
  // fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The end check refuses trailing text such as "12x", and the error code catches overflow, such
  // as 65536 for a 16-bit status.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of white space give no empty fields. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

// Exactly `count` bytes appended to `out`; the end of the stream is an error.
std::expected<void, IoError> read_exact(ByteStream& stream, std::size_t count, std::string& out) {
  char buffer[16'384];
  while (count > 0) {
    // Never asks for more than is left, so bytes after the counted part stay in the stream for the
    // next reader. A short read just goes round again.
    const std::size_t want = std::min(count, sizeof buffer);
    auto got = stream.read_some(std::span(buffer, want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::eof());
    out.append(buffer, *got);
    count -= *got;
  }
  return {};
}

MailError body_error(const IoError& error) {
  return MailError::network(token_network_text("token HTTP body: ", error.text));
}

std::expected<void, MailError> read_chunked_body(ByteStream& stream, std::string& body) {
  for (;;) {
    auto line = read_token_http_line(stream);
    if (!line) return std::unexpected(line.error());
    std::string_view size_text = *line;
    // With no semicolon, find gives npos and the whole line is kept. "1a;x=y" leaves "1a", which
    // is 26 bytes.
    size_text = size_text.substr(0, size_text.find(';'));  // extensions are ignored
    auto size = parse_unsigned<std::uint64_t>(text::trim(size_text), 16);
    if (!size) return std::unexpected(framing_invalid());
    // A zero size is the last chunk. The trailer lines after it are read and dropped up to the
    // blank line that ends the answer.
    if (*size == 0) {
      std::size_t total = 0;
      for (;;) {
        auto trailer = read_token_http_line(stream);
        if (!trailer) return std::unexpected(trailer.error());
        // The line reader has stripped the CR LF, so its two bytes are added back to the count.
        total += trailer->size() + 2;
        if (total > kTokenTrailerLimit) return std::unexpected(framing_invalid());
        if (trailer->empty()) return {};
      }
    }
    // Written as a subtraction because adding a huge chunk size to the body size could wrap round.
    // The body never exceeds the limit here, so the difference cannot go below zero: with
    // 1,000,000 bytes held, a chunk may bring 48,576.
    if (*size > kTokenBodyLimit - body.size()) return std::unexpected(framing_invalid());
    if (auto read = read_exact(stream, static_cast<std::size_t>(*size), body); !read) {
      return std::unexpected(body_error(read.error()));
    }
    // The CR LF after the chunk data is not part of its size; leaving it unread would make the
    // next size line come out empty.
    std::string crlf;
    if (!read_exact(stream, 2, crlf) || crlf != "\r\n") return std::unexpected(framing_invalid());
  }
}

std::expected<void, MailError> read_until_close(ByteStream& stream, std::string& body) {
  char buffer[16'384];
  // One byte past the limit tells a body that is too large.
  while (body.size() <= kTokenBodyLimit) {
    // With exactly 1,048,576 bytes held, this asks for one more: end of stream accepts the body,
    // while a byte ends the loop and gives the framing fault.
    const std::size_t want = std::min(sizeof buffer, kTokenBodyLimit + 1 - body.size());
    auto got = stream.read_some(std::span(buffer, want));
    if (!got) return std::unexpected(body_error(got.error()));
    if (*got == 0) return {};
    body.append(buffer, *got);
  }
  return std::unexpected(framing_invalid());
}

// An error answer of the endpoint is a JSON object with an "error" member.
bool names_an_error(std::string_view body) {
  // A body that is not valid JSON counts as naming no error.
  auto value = json::parse_strict(body);
  return value && json::find_member(*value, "error");
}

}  // namespace

std::string token_network_text(std::string_view prefix, const std::string& text) {
  return std::string(prefix) + text::ascii_lower(text);
}

std::expected<std::string, MailError> read_token_http_line(ByteStream& stream) {
  std::string line;
  for (;;) {
    char c = 0;
    auto got = stream.read_some(std::span(&c, 1));
    if (!got)
      return std::unexpected(
          MailError::network(token_network_text("token HTTP read: ", got.error().text)));
    if (*got == 0) {
      return std::unexpected(
          MailError::network(token_network_text("token HTTP read: ", IoError::eof().text)));
    }
    line.push_back(c);
    // Tested before the limit, so a line of exactly kTokenLineLimit bytes that ends in CR LF is
    // still accepted.
    if (line.size() >= 2 && line.ends_with("\r\n")) break;
    if (line.size() >= kTokenLineLimit) {
      return std::unexpected(MailError::network(std::string(kTokenLineTooLarge)));
    }
  }
  line.resize(line.size() - 2);
  if (!text::is_valid_utf8(line)) {
    return std::unexpected(MailError::network(std::string(kTokenHeaderEncoding)));
  }
  return line;
}

std::expected<std::string, MailError> read_token_http_response(ByteStream& stream) {
  auto status_line = read_token_http_line(stream);
  if (!status_line) return std::unexpected(status_line.error());
  const auto fields = split_white_space(*status_line);
  // Two fields are enough, as the reason phrase is not needed.
  if (fields.size() < 2 || (fields[0] != "HTTP/1.1" && fields[0] != "HTTP/1.0")) {
    return std::unexpected(framing_invalid());
  }
  const auto status = parse_unsigned<std::uint16_t>(fields[1], 10);
  if (!status) return std::unexpected(framing_invalid());
  const bool success = *status >= 200 && *status <= 299;
  // Client errors are let through because OAuth endpoints report refusals such as "invalid_grant"
  // in the JSON body of a 4xx answer, which parse_token_response then reads.
  const bool client_error = *status >= 400 && *status <= 499;
  const bool server_error = *status >= 500 && *status <= 599;
  if (!success && !client_error && !server_error) {
    return std::unexpected(MailError::network(std::string(kTokenUnexpectedStatus)));
  }

  std::size_t header_bytes = status_line->size();
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  for (;;) {
    auto line = read_token_http_line(stream);
    if (!line) return std::unexpected(line.error());
    header_bytes += line->size() + 2;
    if (header_bytes > kTokenHeaderLimit) return std::unexpected(framing_invalid());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return std::unexpected(framing_invalid());
    const std::string_view name = std::string_view(*line).substr(0, colon);
    const std::string_view value = text::trim(std::string_view(*line).substr(colon + 1));
    if (text::equals_ignore_ascii_case(name, "transfer-encoding")) {
      // Only a single plain "chunked" is accepted. A list such as "gzip, chunked" or a repeated
      // header is refused, as the body reader undoes no other coding.
      if (chunked || !text::equals_ignore_ascii_case(value, "chunked")) {
        return std::unexpected(framing_invalid());
      }
      chunked = true;
    } else if (text::equals_ignore_ascii_case(name, "content-length")) {
      auto length = parse_unsigned<std::uint64_t>(value, 10);
      // A second Content-Length is refused even when it repeats the same number.
      if (content_length || !length) return std::unexpected(framing_invalid());
      content_length = *length;
    }
  }
  // The two headers would give two different ends for the body. The check waits until all headers
  // are read, so their order does not matter.
  if (chunked && content_length) return std::unexpected(framing_invalid());

  std::string body;
  if (chunked) {
    if (auto read = read_chunked_body(stream, body); !read) return std::unexpected(read.error());
  } else if (content_length) {
    // Checked before the narrowing cast and before any body byte is read. A length of 0 passes and
    // gives an empty body.
    if (*content_length > kTokenBodyLimit) return std::unexpected(framing_invalid());
    if (auto read = read_exact(stream, static_cast<std::size_t>(*content_length), body); !read) {
      return std::unexpected(body_error(read.error()));
    }
  } else if (auto read = read_until_close(stream, body); !read) {
    return std::unexpected(read.error());
  }
  // An outage page is no verdict on the credentials: only an endpoint that
  // names an error in a server failure gets its answer read as one.
  if (server_error && !names_an_error(body)) {
    return std::unexpected(MailError::network(std::string(kTokenUnavailable)));
  }
  if (!text::is_valid_utf8(body))
    return std::unexpected(MailError::auth(std::string(kTokenNotUtf8)));
  return body;
}

std::expected<TokenResponse, MailError> parse_token_response(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(MailError::auth("token parse: " + value.error().message));
  const auto optional_string = [&](std::string_view key) -> std::optional<std::string> {
    // An absent string becomes nullopt, which keeps it apart from one that is present but empty.
    const std::string* text = json::find_string(*value, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  // Looked at first, so an answer with both an error and an access token is a failure. An
  // "invalid_grant" without a description reads "invalid_grant: unknown".
  if (json::find_member(*value, "error")) {
    return std::unexpected(
        MailError::auth(fmt::format("{}: {}", json::string_or(*value, "error"),
                                    json::string_or(*value, "error_description", "unknown"))));
  }
  const std::string* access_token = json::find_string(*value, "access_token");
  if (!access_token) return std::unexpected(MailError::auth(std::string(kNoAccessToken)));
  TokenResponse response;
  response.access_token = *access_token;
  response.refresh_token = optional_string("refresh_token");
  const json::Value* expires = json::find_member(*value, "expires_in");
  // Only a non-negative JSON integer replaces the default; a quoted "3600", a negative number or a
  // fraction leaves it in place.
  if (expires && expires->is_number_unsigned()) response.expires_in = expires->get<std::uint64_t>();
  response.token_type = json::string_or(*value, "token_type", "Bearer");
  response.id_token = optional_string("id_token");
  return response;
}

}  // namespace kiv::mail
