#include "app/redact.h"

#include "base/redact.h"

#include <gtest/gtest.h>

namespace kiv::app {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Redact, Boundaries) {
  const std::pair<std::string, std::string> cases[] = {
      // Nothing credential-like: byte for byte, white space included.
      {"  two  spaces\n\tand\u3000ideographic ", "  two  spaces\n\tand\u3000ideographic "},
      {"", ""},
      // Provider key inside punctuation goes with its punctuation.
      {"key (sk-abcdefghijklmnop), rejected", "key [redacted] rejected"},
      {"x sk-12345678 y", "x sk-12345678 y"},        // core of 11 bytes stays
      {"x sk-123456789 y", "x [redacted] y"},        // 12 bytes goes
      {"x (sk-12345678). y", "x (sk-12345678). y"},  // punctuation does not count
      {"k=sk-aaaaaaaaaa", "[redacted]"},             // anywhere in the core
      {"「sk-aaaaaaaaaaaa」", "[redacted]"},         // full-width marks are part of the core
      // The scheme word run together with its token.
      {"Bearer:abcdefgh1", "[redacted]"},
      {"bearer=abcdef", "[redacted]"},
      {"BEARERabcdefghijk", "BEARERabcdefghijk"},
      // A standalone scheme word takes the word after it along, any length.
      {"Authorization: Bearer abc123 failed", "Authorization: Bearer [redacted] failed"},
      {"bearer\n\ttok", "bearer\n\t[redacted]"},
      {"BEARER abc123", "BEARER abc123"},
      {"Bearer", "Bearer"},
      // Chat-service tokens from 21 bytes.
      {"xoxb-123456789012345", "xoxb-123456789012345"},  // 20 bytes
      {"xoxb-1234567890123456", "[redacted]"},           // 21 bytes
      {"Xoxb-1234567890123456", "Xoxb-1234567890123456"},
      // Unicode white space separates words too.
      {"a\u00a0sk-aaaaaaaaaaaa\u2028b", "a\u00a0[redacted]\u2028b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_error_text(in), out) << in;
}

// Tokens and keys this client handles, bare and in key=value or JSON form.
TEST(Redact, TokenShapesAndSecretKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /x?access_token=ya29.a0AfH6SM&alt=json failed", "GET [redacted] failed"},
      {"access_token=abc", "[redacted]"},  // the key tells, whatever the length
      {R"(body {"refresh_token":"1//0gdXyz","scope":"mail"})", "body [redacted]"},
      {R"({"refresh_token": "1//0gdXyz"})", "{\"refresh_token\": [redacted]"},
      {"client_secret: GOCSPX-abc", "client_secret: [redacted]"},
      {"password=hunter2", "[redacted]"},
      {"X-Api-Key:k1", "[redacted]"},
      {"token ya29.a0AfH6SMBx expired", "token [redacted] expired"},
      {"refresh with 1//0gdXyzAbCdEf", "refresh with [redacted]"},
      {"key AIzaSyA1234567890abcdefghijklmnopqrstu bad", "key [redacted] bad"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA== refused",
       "Authorization: Basic [redacted] refused"},
      {"Basic:dXNlcjpwYXNz", "[redacted]"},
      {"x-api-key sk-ant-api03-abcdefgh", "x-api-key [redacted]"},
      // Plain words stay.
      {"Basic authentication failed", "Basic authentication failed"},
      {"Basic settings", "Basic settings"},
      {"token expired at 12:30:00", "token expired at 12:30:00"},
      {"invalid args `limit` for command `mail_list`: bad",
       "invalid args `limit` for command `mail_list`: bad"},
      {"AIza", "AIza"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_error_text(in), out) << in;
}

// "CODE: message" is an error's text form: a code that ends in a secret
// key's word does not take its message along; a real key still does.
TEST(Redact, AnErrorCodeIsNoSecretKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"AUTH_INVALID_TOKEN: 登录已失效，请重新登录", "AUTH_INVALID_TOKEN: 登录已失效，请重新登录"},
      {"KIV_INVALID_API_KEY: key rejected", "KIV_INVALID_API_KEY: key rejected"},
      {"AUTH_INVALID_TOKEN:登录已失效", "AUTH_INVALID_TOKEN:登录已失效"},
      {"AUTH_INVALID_TOKEN: sk-abcdefghijklmnop", "AUTH_INVALID_TOKEN: [redacted]"},
      {"GITHUB_TOKEN=abc", "[redacted]"},
      {"TOKEN: abc", "TOKEN: [redacted]"},
      {"Auth_Token: abc", "Auth_Token: [redacted]"},
      {"x-AUTH_TOKEN: abc", "x-AUTH_TOKEN: [redacted]"},
      {R"("AUTH_TOKEN":"abc")", "[redacted]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_error_text(in), out) << in;
}

// A secret the program holds goes wherever it stands and whatever it looks
// like; one too short to hold is left alone.
TEST(Redact, HeldSecretsGoWhateverTheirShape) {
  redact::hold_secret("opaque-vendor-7f3a9c");
  redact::hold_secret("opaque-vendor-7f3a9c-longer");
  redact::hold_secret("short7");
  const std::pair<std::string, std::string> cases[] = {
      {"token opaque-vendor-7f3a9c refused", "token [redacted] refused"},
      {"x=opaque-vendor-7f3a9c&y=1", "x=[redacted]&y=1"},
      {"（opaque-vendor-7f3a9c）", "（[redacted]）"},
      {"opaque-vendor-7f3a9c-longer, opaque-vendor-7f3a9c", "[redacted], [redacted]"},
      {"short7 stays", "short7 stays"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_error_text(in), out) << in;
  EXPECT_EQ(redact::redact_held_secrets("a opaque-vendor-7f3a9c-longer b"), "a [redacted] b");
  AppError e("KIV_ECHO", "echo opaque-vendor-7f3a9c");
  EXPECT_EQ(redact_app_error(e).message, "echo [redacted]");
}

TEST(Redact, CutsAfter300Characters) {
  EXPECT_EQ(redact_error_text(repeat("a", 300)), repeat("a", 300));
  EXPECT_EQ(redact_error_text(repeat("a", 301)), repeat("a", 300) + "\u2026");
  EXPECT_EQ(redact_error_text(repeat("中", 301)), repeat("中", 300) + "\u2026");
  // Counted on the output: a replacement can bring a message under the limit.
  std::string long_key = "sk-" + repeat("k", 400);
  EXPECT_EQ(redact_error_text(long_key), "[redacted]");
}

TEST(Redact, CodeIsNeverChanged) {
  AppError e("sk-aaaaaaaaaaaaaaaa", "sk-aaaaaaaaaaaaaaaa");
  AppError r = redact_app_error(e);
  EXPECT_EQ(r.code, e.code);
  EXPECT_EQ(r.message, "[redacted]");
  EXPECT_EQ(e.message, "sk-aaaaaaaaaaaaaaaa");
  EXPECT_EQ(redact_app_error(AiError("AI", "Bearer t")).message, "Bearer [redacted]");
}

}  // namespace
}  // namespace kiv::app
