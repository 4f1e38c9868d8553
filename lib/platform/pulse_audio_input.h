// The audio input layer on a PulseAudio server (the one PULSE_SERVER names,
// else the user's default; a missing server is never spawned). The default
// source and its own sample spec; a record stream in exactly that spec,
// never moved to another source, on a threaded main loop of its own.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_input.h"

namespace kiv::platform {

// `server` names the server as PULSE_SERVER does; empty: libpulse's own
// choice (PULSE_SERVER, then the user's configuration).
std::shared_ptr<AudioInputLayer> make_pulse_audio_input(std::string server = {});

}  // namespace kiv::platform
