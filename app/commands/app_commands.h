// The shell's own commands: liveness, the About facts and opening links.
#pragma once

#include <string>

#include "app/dispatch/app_handle.h"
#include "app/dispatch/command.h"
#include "app/envelope.h"

namespace kiv::app::commands {

Envelope ping();
Envelope app_about();
// Resolves null once the link is handed on; rejects with a text otherwise.
PlainAnswer open_external(AppHandle& app, std::string url);

}  // namespace kiv::app::commands
