// The setup hook: run once on the main thread after the main window exists
// and before any command is dispatched. It opens the store, applies the saved
// proxy, builds and registers `AppState`, starts the background tasks and
// installs the tray and the deep-link listener. Steps join here as their
// subsystems are built; each step's failure ends start-up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/shell/desktop_host.h"
#include "platform/async_runtime.h"

namespace kiv::app {

struct SetupError {
  enum class Kind {
    Failed,                     // "Failed to setup app: " + message
    InvalidAccountEnvironment,  // "Invalid KIV account environment: " + message
  };
  Kind kind = Kind::Failed;
  std::string message;

  // The line written to standard error before the process ends with 101.
  std::string line() const;
};

inline constexpr int kSetupFailedExitCode = 101;

std::expected<void, SetupError> app_setup(shell::DesktopHost& host, const AppContext& context);

// The tasks that run for the life of the program, started after the stored
// settings are restored: the mail-center new-mail poll (when the mail-center
// runtime is managed), then background synchronisation, whose handle goes
// into `managed`. kiv-invoke starts them the same way.
void start_background_tasks(ManagedState& managed, platform::AsyncRuntime& runtime,
                            std::shared_ptr<AppState> state, AppHandle& app);
// At the end of the program, before the runtime shuts down: the tasks and
// the reminder ticker are aborted and their IMAP waits cut short, so the
// shutdown is prompt.
void stop_background_tasks(ManagedState& managed);

// The application state from the opened store: the secret ports, the IMAP
// client over the one session pool, the AI back end's account readers. The
// origin check of the account service runs here. kiv-invoke builds its
// state through this too.
std::expected<std::shared_ptr<AppState>, SetupError> build_app_state(
    const AppContext& context, store::MailStore store, platform::AsyncRuntime& runtime);

// Opens the AI back end's private store once, right after the state is
// built: beside the mail store's database, environment "production", the
// state's account readers, the program's own core as the probe. Its
// failure ends start-up. kiv-invoke opens it the same way.
std::expected<void, SetupError> open_private_ai_store(AppState& state);

// The account service's origin: `KIV_ACCOUNT_BASE_URL` when it restates the
// built-in origin (a trailing "/" allowed), the built-in one when unset.
std::expected<std::string, std::string> resolve_account_api_origin();
// The same from the variable's value (nullopt: unset) and the built-in origin.
std::expected<std::string, std::string> resolve_account_api_origin(
    const std::optional<std::string>& value, std::string_view builtin);

}  // namespace kiv::app
