// The token endpoint's answer on arbitrary bytes: no crash, never more
// than the body limit, a returned body is UTF-8, and its reading into
// tokens fails only with authentication errors.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "mail-core/oauth_token.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The input as a peer that sends it in pieces of up to 7 bytes, then ends.
class BytesStream final : public kiv::platform::ByteStream {
 public:
  explicit BytesStream(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::size_t, kiv::platform::IoError> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), rest_.size(), std::size_t{7}});
    if (n > 0) std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  std::expected<void, kiv::platform::IoError> write_all(std::string_view) override { return {}; }
  std::expected<bool, kiv::platform::IoError> wait_readable(std::chrono::milliseconds) override {
    return true;
  }
  int socket() const override { return -1; }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  BytesStream stream(input);
  auto body = kiv::mail::read_token_http_response(stream);
  if (body) {
    require(body->size() <= kiv::mail::kTokenBodyLimit);
    require(body->size() <= input.size());
    require(kiv::text::is_valid_utf8(*body));
  }
  // The JSON reading also on the raw input, framing or not.
  for (std::string_view text : {body ? std::string_view(*body) : input, input}) {
    auto tokens = kiv::mail::parse_token_response(text);
    if (!tokens) require(tokens.error().kind == kiv::mail::MailErrorKind::Auth);
  }
  return 0;
}
