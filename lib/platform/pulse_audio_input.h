// The audio input layer on a PulseAudio server (the one PULSE_SERVER names,
// else the user's default; a missing server is never spawned). The default
// source and its own sample spec; a record stream in exactly that spec,
// never moved to another source, on a threaded main loop of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace kiv::platform {

// `server` names the server as PULSE_SERVER does; empty: libpulse's own
// choice (PULSE_SERVER, then the user's configuration).
// Packed 3-byte little-endian samples as the 4-byte form, sign-extended.
void widen_packed24(std::span<const std::byte> packed, std::vector<std::byte>& out);

std::shared_ptr<AudioInputLayer> make_pulse_audio_input(std::string server = {});

}  // namespace kiv::platform
