// The stored proxy setting ("mail:network-proxy" in the settings table),
// its two commands and its application at start-up. The parsed value in
// force lives in the network layer (mail-core/network_proxy.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

struct ProxySettings {
  std::string proxyUrl;  // trimmed; empty: no proxy
  bool operator==(const ProxySettings&) const = default;
};

inline constexpr std::string_view kNetworkSettingsFailed =
    "Could not read or save network settings";

// {"proxyUrl":<text>}
void serialize_proxy_settings(std::string& out, std::string_view proxy_url);
// The stored text: the object (other members skipped, a repeated
// "proxyUrl" refused) or an array of one string.
std::expected<ProxySettings, json::JsonError> read_proxy_settings(std::string_view text);
// The stored record, {""} when none; a value that does not read is
// INTERNAL kNetworkSettingsFailed.
std::expected<ProxySettings, AppError> load_proxy_settings(const store::MailStore& store);

// Start-up: installs the stored proxy. A value that no longer reads or
// parses is logged and no proxy is installed, so accounts that want the
// proxy fail instead of going direct.
void apply_stored_network_proxy(const store::MailStore& store);

namespace commands {
Envelope network_settings_get(AppState& state);
Envelope network_settings_save(AppState& state, ProxySettings settings);
}  // namespace commands

template <>
struct ArgReader<ProxySettings> {
  static std::expected<ProxySettings, std::string> read(const json::Value& v);
};

}  // namespace kiv::app
