/*
 * Answers the shell's small requests and keeps no state of its own. Build facts and stored
 * accounts are copied into JSON and wrapped in a success envelope, while a link must pass a prefix
 * and character check before the app handle opens it. A failed account load becomes a failure
 * envelope instead.
 */
#include "app/commands/app_commands.h"

#include <array>

#include "app/build_info.h"
#include "app/center/accounts.h"
#include "app/center/origin.h"
#include "base/text.h"

namespace kiv::app::commands {
namespace {

constexpr std::array<std::string_view, 3> kAllowedPrefixes = {"http://", "https://", "mailto:"};
constexpr std::size_t kShownChars = 60;

bool allowed_link(std::string_view url) {
  std::string test = text::ascii_lower(text::trim_start(url));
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
    return std::unexpected("open: 不支持的链接类型：" +
                           std::string(text::take_chars(url, kShownChars)));
  }
  if (auto opened = app.open_url(url); !opened) return std::unexpected("open: " + opened.error());
  return nullptr;
}

Envelope center_accounts(AppState& state) {
  auto accounts = center::center_load_accounts(state);
  if (!accounts) return Envelope::failure(std::move(accounts.error()));
  json::Value list = json::Value::array();
  for (const auto& account : *accounts) list.push_back(center::center_account_to_json(account));
  json::Value data = json::Value::object();
  data["accounts"] = std::move(list);
  data["origin"] = center::center_origin();
  return Envelope::success(std::move(data));
}

}  // namespace kiv::app::commands
