// A real PulseAudio server for the microphone tests, headless and private
// to one test: its own runtime directory, the native protocol on a unix
// socket in it (anonymous clients), and a pipe source as the default
// source, whose FIFO the test writes the "microphone's" bytes into. The
// pipe source hands bytes unchanged to a stream in its own format.
// Packed 24-bit frames cannot pass the pipe source, so a null sink's
// monitor can stand in as the microphone instead: one playback stream in
// the sink's own format at unity volume is handed to the monitor's record
// streams unchanged, with silence around it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

struct PulseSourceFormat {
  std::string format = "float32le";  // pulseaudio's name: u8, s16le, s24le, s32le, alaw, ...
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
};

enum class PulseMicrophone {
  pipe_source,   // a FIFO read by module-pipe-source; nothing until written
  sink_monitor,  // a null sink's monitor; silence until something plays
};

class PulseAudioServer {
 public:
  static std::expected<std::unique_ptr<PulseAudioServer>, std::string> start(
      PulseSourceFormat source = {}, PulseMicrophone microphone = PulseMicrophone::pipe_source);
  ~PulseAudioServer();

  // The value of PULSE_SERVER for a client: "unix:" and the socket path.
  std::string server() const;
  std::string environment_entry() const { return "PULSE_SERVER=" + server(); }

  // Writes all of `bytes` into the pipe source (blocking while it reads), or
  // plays them into the null sink (returning once they were played).
  std::expected<void, std::string> write(std::span<const std::byte> bytes);
  // pactl against this server; its output.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // Record streams attached to the server's sources (`pactl list short source-outputs`).
  std::expected<std::size_t, std::string> source_outputs() const;
  // Unloads the microphone's module: every stream on it fails.
  std::expected<void, std::string> unload_source();

 private:
  PulseAudioServer(TempDir dir, ChildProcess child, PulseSourceFormat source,
                   PulseMicrophone microphone)
      : dir_(std::move(dir)),
        child_(std::move(child)),
        source_(std::move(source)),
        microphone_(microphone) {}
  std::vector<std::string> client_environment() const;
  std::expected<void, std::string> play(std::span<const std::byte> bytes);

  TempDir dir_;
  std::optional<ChildProcess> child_;
  PulseSourceFormat source_;
  PulseMicrophone microphone_;
  int fifo_ = -1;
};

}  // namespace kiv::testing
