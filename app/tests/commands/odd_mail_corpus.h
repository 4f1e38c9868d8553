// Messages of odd shape for the body reader: the small ones are files of
// the corpus directory, the large ones are built here.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::app::testing {

// Ends after a header line without the blank line that closes the headers, so each shape can go on
// adding its own fields.
inline constexpr std::string_view kOddHead =
    "From: Odd <odd@shapes.test>\r\nSubject: odd\r\nMIME-Version: 1.0\r\n";

// Builds one multipart inside another around a single HTML part. Depth 2 opens b0 then b1, and
// closes b1 then b0.
inline std::string nested_multiparts(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
    // Each closing boundary goes in front of the earlier ones, because the innermost part must be
    // closed first.
    close = "\r\n--b" + std::to_string(i) + "--\r\n" + close;
  }
  return std::string(kOddHead) + open + "Content-Type: text/html\r\n\r\n<p>deep</p>" + close;
}

// Wraps the message from the inside out, so the highest level number is outermost: depth 2 gives
// level 1, then level 0, then the plain text.
inline std::string nested_messages(int depth) {
  std::string message = "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int i = 0; i < depth; ++i) {
    message = "Subject: level " + std::to_string(i) +
              "\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; "
              "filename=m.eml\r\n\r\n" +
              message;
  }
  return std::string(kOddHead) + message;
}

// The standard fixes the output sequence of mt19937, so a given n and seed give the same bytes on
// every run and a failure can be repeated.
inline std::string odd_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The files of `dir` by name, then the large shapes.
inline std::vector<std::pair<std::string, std::string>> odd_mail_corpus(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> shapes;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    shapes.emplace_back(entry.path().filename().string(), bytes.str());
  }
  // Directory iteration has no fixed order. Sorting before the large shapes are added orders the
  // files by name and keeps the built shapes last.
  std::sort(shapes.begin(), shapes.end());
  shapes.emplace_back("multipart nested 100 deep", nested_multiparts(100));
  shapes.emplace_back("multipart nested 5000 deep", nested_multiparts(5000));
  shapes.emplace_back("message/rfc822 nested 200 deep", nested_messages(200));
  // 2 << 20 is 2,097,152, so the field value alone fills 2 MiB on one unfolded line.
  shapes.emplace_back("2 MiB header line", std::string(kOddHead) +
                                               "X-Long: " + std::string(2 << 20, 'a') +
                                               "\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
  std::string fields(kOddHead);
  for (int i = 0; i < 100'000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  shapes.emplace_back("100000 header fields",
                      fields + "Content-Type: text/html\r\n\r\n<p>many</p>\r\n");
  // 64 << 10 is 65,536 bytes. This shape has no headers of its own, while the next one puts such
  // bytes in an HTML body.
  shapes.emplace_back("random bytes", odd_random_bytes(64 << 10, 7));
  shapes.emplace_back(
      "random bytes after headers",
      std::string(kOddHead) + "Content-Type: text/html\r\n\r\n" + odd_random_bytes(64 << 10, 11));
  return shapes;
}

}  // namespace kiv::app::testing
