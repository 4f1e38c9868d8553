#include "app/setup/setup.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "app/ai/contacts/ticker.h"
#include "app/ai/settings/settings.h"
#include "app/ai/settings/source.h"
#include "app/build_info.h"
#include "app/center/origin.h"
#include "app/commands/network_settings.h"
#include "app/core_pin.h"
#include "app/setup/desktop_integration.h"
#include "app/setup/store_setup.h"
#include "app/sync/background_sync.h"
#include "app/sync/center_poll.h"
#include "base/log.h"
#include "base/text.h"
#include "mail-ai/account/transport.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-smtp/system_network.h"

namespace kiv::app {
namespace {

constexpr std::string_view kOriginRequired = "Account API origin is required";
constexpr std::string_view kOriginNotHttps =
    "Account API must be an HTTPS origin (HTTP is allowed on loopback only)";
constexpr std::string_view kOriginNotProduction =
    "Production build requires the approved production API";

// The program's send port with the network it sends over.
class SystemMailSender final : public smtp::MailSender {
 public:
  explicit SystemMailSender(platform::AsyncRuntime& runtime)
      : network_(smtp::SystemNetworkOptions{}), sender_(runtime, network_) {}

  platform::Task<std::expected<void, mail::MailError>> send(
      const smtp::OutgoingMessage& message) override {
    return sender_.send(message);
  }

 private:
  smtp::SystemSmtpNetwork network_;
  smtp::SmtpMailSender sender_;
};

// The AI back end's view of the program's blocking secret port.
class BlockingSecretPort final : public ai::SecretPort {
 public:
  explicit BlockingSecretPort(std::shared_ptr<BlockingSecretStore> store)
      : store_(std::move(store)) {}
  std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const override {
    auto got = store_->get(account);
    if (!got) return std::unexpected(got.error().message);
    return std::move(*got);
  }
  std::expected<void, std::string> set(std::string_view account,
                                       std::string_view secret) const override {
    auto done = store_->set(account, secret);
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view account) const override {
    auto done = store_->remove(account);
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

 private:
  std::shared_ptr<BlockingSecretStore> store_;
};

SetupError failed(std::string message) { return {SetupError::Kind::Failed, std::move(message)}; }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SetupError::line() const {
  return (kind == Kind::InvalidAccountEnvironment ? "Invalid KIV account environment: "
                                                  : "Failed to setup app: ") +
         message;
}

std::expected<std::string, std::string> resolve_account_api_origin(
    const std::optional<std::string>& value, std::string_view builtin) {
  std::string text = value && text::is_valid_utf8(*value) ? *value : std::string(builtin);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(std::string(kOriginRequired));
  const boost::urls::url_view& url = *parsed;
  std::string scheme = text::ascii_lower(url.scheme());
  std::string host =
      text::ascii_lower(url.encoded_host_and_port().empty() ? std::string_view()
                                                            : std::string_view(url.encoded_host()));
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  bool scheme_ok = scheme == "https" || (scheme == "http" && loopback);
  // An authority-form URL with no path has the path "/" once serialised.
  std::string_view path = url.encoded_path();
  bool path_ok = path.empty() || path == "/";
  bool no_credentials = url.user().empty() && !url.has_password();
  if (!scheme_ok || !url.has_authority() || host.empty() || !no_credentials || !path_ok ||
      url.has_query() || url.has_fragment()) {
    return std::unexpected(std::string(kOriginNotHttps));
  }
  // The serialised form: lower-case scheme and host, no default port.
  std::string origin = scheme + "://" + host;
  if (url.has_port()) {
    std::string_view port = url.port();
    bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!default_port) origin += ":" + std::string(port);
  }
  if (origin != trim_trailing_slashes(builtin)) {
    return std::unexpected(std::string(kOriginNotProduction));
  }
  return origin;
}

std::expected<std::string, std::string> resolve_account_api_origin() {
  const char* raw = std::getenv("KIV_ACCOUNT_BASE_URL");
  std::optional<std::string> value;
  if (raw) value = raw;
  // A test build lets the variable name a loopback fake; the mail-center
  // origin follows it (center_origin).
  if (raw) {
    if (auto loopback = center::loopback_test_origin(raw)) return std::move(*loopback);
  }
  return resolve_account_api_origin(value, api_origin());
}

std::expected<std::shared_ptr<AppState>, SetupError> build_app_state(
    const AppContext& context, store::MailStore store, platform::AsyncRuntime& runtime) {
  // The origin is shared by the account-service client and the AI back end.
  auto origin = resolve_account_api_origin();
  if (!origin)
    return std::unexpected(
        SetupError{SetupError::Kind::InvalidAccountEnvironment, std::move(origin.error())});
  // Every secret of the program lives under the application identifier.
  AccountServices services;
  auto blocking = std::make_shared<RuntimeBlockingExecutor>(runtime);
  services.secrets = std::make_shared<keyring::SecretStore>(context.identifier, *blocking);
  services.blocking = std::move(blocking);
  services.blocking_secrets = std::make_shared<BlockingSecretStore>(context.identifier);
  services.imap = std::make_shared<imap::ImapBackend>(imap::create_imap_session_pool(), runtime);
  services.ai_accounts =
      std::make_shared<const AiAccountSource>(store.path(), load_center_message_available);
  services.mail_sender = std::make_shared<SystemMailSender>(runtime);
  auto secret_port = std::make_shared<BlockingSecretPort>(services.blocking_secrets);
  auto state = std::make_shared<AppState>(std::move(store), std::move(services));

  // The AI back end's two transports (three attempts, and one), the
  // account-service client and the hooks object over them. A transport
  // that cannot be built with its limits and redirects off stops start-up.
  platform::HttpClientOptions client_options;
  const bool loopback_http = origin->starts_with("http://");
  client_options.https_only = !loopback_http;
  auto retrying =
      ai::AiHttpTransport::create(runtime, {}, {std::chrono::milliseconds(500), 3}, client_options);
  if (!retrying) return std::unexpected(failed("AI transport: " + retrying.error()));
  auto single =
      ai::AiHttpTransport::create(runtime, {}, {std::chrono::milliseconds(500), 1}, client_options);
  if (!single) return std::unexpected(failed("AI transport: " + single.error()));
  ai::AiBackendOptions hooks;
  hooks.client = ai::AccountClient{*origin, *retrying, std::make_shared<ai::SystemClock>(),
                                   std::move(secret_port)};
  hooks.single_attempt = *single;
  hooks.runtime = &runtime;
  hooks.allow_loopback_http = loopback_http;
  state->ai_hooks = ai::AiBackend::create(std::move(hooks));
  return state;
}

std::expected<void, SetupError> open_private_ai_store(AppState& state) {
  const std::filesystem::path data_dir = std::filesystem::path(state.store.path()).parent_path();
  if (data_dir.empty()) return std::unexpected(failed("mail data directory unavailable"));
  auto core = std::make_shared<ai::CorePackage>();
  core->pin = trusted_core_pin();
  auto opened = state.ai_hooks->open_ai_private_store(
      {data_dir, "production", state.ai_accounts, std::move(core)});
  if (!opened) {
    // A journal file that cannot be used leaves the mail client running with
    // the AI features off; the window says why and can move the file aside.
    auto problem = state.ai_hooks->journal_problem();
    if (!problem) return std::unexpected(failed(std::move(opened.error().message)));
    log::line("ai", "AI features off, the journal cannot be used: " + problem->file.string() +
                        ": " + problem->reason);
    return {};
  }
  // Nothing binds an earlier run's dispatched send to an outcome any more.
  // Unsettled they still refuse a new confirmation, so start-up goes on.
  if (auto settled = state.ai_hooks->settle_interrupted_sends(); !settled) {
    log::line("ai", "interrupted sends not settled: " + settled.error().message);
  } else if (*settled > 0) {
    log::line("ai", fmt::format("{} interrupted send(s) booked as unknown", *settled));
  }
  return {};
}

void start_background_tasks(ManagedState& managed, platform::AsyncRuntime& runtime,
                            std::shared_ptr<AppState> state, AppHandle& app) {
  if (auto center = managed.get<center::Runtime>()) {
    runtime.spawn(sync::watch_center_inboxes(app, state, std::move(center)));
  }
  managed.manage(sync::start_background_sync(runtime, std::move(state), app));
}

void stop_background_tasks(ManagedState& managed) {
  // A dictation first: its microphone stream closes before anything else goes.
  if (auto state = managed.get<AppState>()) {
    if (auto vendor = std::dynamic_pointer_cast<ai::AiBackend>(state->ai_hooks))
      vendor->recording_slot()->clear_recording_slot();
  }
  stop_reminder_ticker(managed);
  if (auto background = managed.get<sync::BackgroundSync>()) background->stop();
}

std::expected<void, SetupError> app_setup(shell::DesktopHost& host, const AppContext& context) {
  // 1. Open and migrate the store.
  auto store = open_app_store(context);
  if (!store) return std::unexpected(failed(std::move(store.error())));

  // 2. Apply the saved network proxy.
  apply_stored_network_proxy(*store);

  // 3-4. The state, handed to the shell before any task can look for it.
  auto state = build_app_state(context, std::move(*store), host.runtime());
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto opened = open_private_ai_store(**state); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  std::shared_ptr<AppState> shared = *state;
  host.managed().manage(std::move(*state));
  // The credential vault's key moves into the desktop keyring where one can keep it.
  host.runtime().spawn_blocking(settle_credential_vault_at_start);

  // 5. Reminder ticker. 6. Restore the stored AI settings, writing
  // "[settings] restored {} item(s)" when any were. 7. Mail-center new-mail
  // poll. 8. Background synchronisation. (Each joins with its subsystem,
  // spawned on host.runtime() without waiting.)
  start_reminder_ticker(host.managed(), host.runtime(), shared, host.app());
  restore_ai_settings_at_start(*shared);
  start_background_tasks(host.managed(), host.runtime(), shared, host.app());

  // 9-10. Tray icon and deep-link listener.
  if (auto installed = install_desktop_integration(host); !installed) {
    return std::unexpected(failed(std::move(installed.error())));
  }
  return {};
}

}  // namespace kiv::app
