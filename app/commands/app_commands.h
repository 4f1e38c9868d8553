// The shell's own commands: liveness, the About facts, opening links and
// the mail-center accounts of the sidebar.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/command.h"
#include "app/envelope.h"

namespace kiv::app::commands {

Envelope ping();
Envelope app_about();
// Resolves null once the link is handed on; rejects with a text otherwise.
PlainAnswer open_external(AppHandle& app, std::string url);
// {accounts: the stored mail-center accounts, origin: the built-in origin}.
Envelope center_accounts(AppState& state);

}  // namespace kiv::app::commands
