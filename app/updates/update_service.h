// The update service's state kept as managed state for the update commands.
// Created idle at start-up; its members come with the update subsystem.
#pragma once

namespace kiv::updates {

struct UpdateService {};

}  // namespace kiv::updates
