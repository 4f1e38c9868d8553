#include "app/commands/app_commands.h"

#include <array>

#include "app/build_info.h"

namespace kiv::app::commands {
namespace {

constexpr std::array<std::string_view, 3> kAllowedPrefixes = {"http://", "https://", "mailto:"};
constexpr std::size_t kShownChars = 60;

// Leading Unicode White_Space, as UTF-8 byte sequences.
std::size_t leading_white_space(std::string_view s) {
  static constexpr std::array<std::string_view, 25> kSpaces = {
      "\t",           "\n",           "\v",           "\f",           "\r",
      " ",            "\u0085",       "\u00a0",       "\u1680",       "\u2000",
      "\u2001",       "\u2002",       "\u2003",       "\u2004",       "\u2005",
      "\u2006",       "\u2007",       "\u2008",       "\u2009",       "\u200a",
      "\u2028",       "\u2029",       "\u202f",       "\u205f",       "\u3000"};
  std::size_t i = 0;
  for (bool more = true; more && i < s.size();) {
    more = false;
    for (auto sp : kSpaces) {
      if (s.substr(i).starts_with(sp)) {
        i += sp.size();
        more = true;
        break;
      }
    }
  }
  return i;
}

// The first `n` characters (UTF-8 scalar values), never cut inside one.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

bool allowed_link(std::string_view url) {
  std::string test(url.substr(leading_white_space(url)));
  for (char& c : test) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool prefixed = false;
  for (auto prefix : kAllowedPrefixes) prefixed = prefixed || test.starts_with(prefix);
  return prefixed && url.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

Envelope ping() { return Envelope::success("pong"); }

Envelope app_about() {
  json::Value about = json::Value::object();
  about["name"] = kAppName;
  about["version"] = kAppVersion;
  about["commit"] = build_commit();
  about["copyright"] = build_copyright();
  about["website"] = build_website();
  return Envelope::success(std::move(about));
}

PlainAnswer open_external(AppHandle& app, std::string url) {
  if (!allowed_link(url)) {
    return std::unexpected("open: 不支持的链接类型：" + std::string(first_chars(url, kShownChars)));
  }
  if (auto opened = app.open_url(url); !opened) return std::unexpected("open: " + opened.error());
  return nullptr;
}

}  // namespace kiv::app::commands
