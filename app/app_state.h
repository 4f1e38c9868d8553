// The application state the setup hook registers: the store connection and
// the handles commands share. Members join as their subsystems are built.
#pragma once

namespace kiv::app {

struct AppState {};

}  // namespace kiv::app
