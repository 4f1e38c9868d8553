/*
 * Keeps the proxy address as a small JSON record in the settings table and installs its parsed
 * form in the network layer. Start-up goes from the stored text through the record reader and the
 * URL parser to the installed value. Saving parses first, then writes, then installs, so a failure
 * at one step leaves the later ones undone.
 */
#include "app/commands/network_settings.h"

#include "base/log.h"
#include "base/text.h"
#include "mail-core/network_proxy.h"
#include "mail-core/store/settings.h"

namespace kiv::app {

namespace {

// Shared by the stored text and the command argument, so both accept the same field. A problem
// with the field surfaces when the record is finished, not here.
ProxySettings read_fields(json::RecordReader& r) {
  return ProxySettings{r.required<std::string>("proxyUrl")};
}

AppError settings_failed() { return AppError("INTERNAL", kNetworkSettingsFailed); }

}  // namespace

void serialize_proxy_settings(std::string& out, std::string_view proxy_url) {
  out += "{\"proxyUrl\":";
  json::append_string(out, proxy_url);
  out += '}';
}

// Repeated keys are left to the record reader instead of failing the parse, so a repeat among
// ignored members does no harm.
std::expected<ProxySettings, json::JsonError> read_proxy_settings(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  return json::read_record(text, "ProxySettings", read_fields, json::Unknown::ignore, options);
}

std::expected<ProxySettings, AppError> load_proxy_settings(const store::MailStore& store) {
  auto stored = store::store_get_setting(store, store::kNetworkProxyKey);
  if (!stored) return std::unexpected(map_mail_error(stored.error()));
  // Nothing stored is a normal state and gives an empty address; only text that is present but
  // unreadable becomes an error.
  if (!*stored) return ProxySettings{};
  auto settings = read_proxy_settings(**stored);
  if (!settings) return std::unexpected(settings_failed());
  return *settings;
}

void apply_stored_network_proxy(const store::MailStore& store) {
  auto settings = load_proxy_settings(store);
  if (!settings) {
    log::line("network", "stored proxy setting unreadable; no proxy installed");
    mail::set_network_proxy(std::nullopt);
    return;
  }
  auto parsed = mail::parse_proxy_url(settings->proxyUrl);
  if (!parsed) {
    log::line("network", "stored proxy URL refused; no proxy installed");
    mail::set_network_proxy(std::nullopt);
    return;
  }
  mail::set_network_proxy(std::move(*parsed));
}

namespace commands {

// Answers the stored text without parsing it, so an address that start-up refused to install is
// still shown.
Envelope network_settings_get(AppState& state) {
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(settings_failed());
  auto settings = load_proxy_settings(**guard);
  if (!settings) return Envelope::failure(std::move(settings.error()));
  json::Value data = json::Value::object();
  data["proxyUrl"] = settings->proxyUrl;
  return Envelope::success(std::move(data));
}

Envelope network_settings_save(AppState& state, ProxySettings settings) {
  std::string trimmed(text::trim(settings.proxyUrl));
  // Parsed before the lock and the write: a refused address changes neither the stored nor the
  // installed proxy.
  auto parsed = mail::parse_proxy_url(trimmed);
  if (!parsed) {
    return Envelope::failure(AppError("INVALID_ARGUMENT", mail::kProxyUrlRefused));
  }
  std::string stored;
  serialize_proxy_settings(stored, trimmed);
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(settings_failed());
  if (auto put = store::store_put_setting(**guard, store::kNetworkProxyKey, stored); !put) {
    return Envelope::failure(map_mail_error(put.error()));
  }
  // Still under the store lock, so the stored and the installed value
  // change together.
  mail::set_network_proxy(std::move(*parsed));
  json::Value data = json::Value::object();
  data["proxyUrl"] = trimmed;
  return Envelope::success(std::move(data));
}

}  // namespace commands

std::expected<ProxySettings, std::string> ArgReader<ProxySettings>::read(const json::Value& v) {
  if (!v.is_object() && !v.is_array()) {
    return std::unexpected("invalid type: " + json::describe_found(v) +
                           ", expected struct ProxySettings");
  }
  json::RecordReader r(v, "ProxySettings");
  ProxySettings out = read_fields(r);
  // The fields read above count only once this succeeds; until then out may come from a bad
  // record.
  if (auto done = r.finish(json::Unknown::ignore); !done) {
    return std::unexpected(std::move(done.error().message));
  }
  return out;
}

}  // namespace kiv::app
