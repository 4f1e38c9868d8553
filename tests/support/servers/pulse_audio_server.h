// A real PulseAudio server for the microphone tests, headless and private
// to one test: its own runtime directory, the native protocol on a unix
// socket in it (anonymous clients), and a pipe source as the default
// source, whose FIFO the test writes the "microphone's" bytes into. The
// pipe source hands bytes unchanged to a stream in its own format.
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

class PulseAudioServer {
 public:
  static std::expected<std::unique_ptr<PulseAudioServer>, std::string> start(
      PulseSourceFormat source = {});
  ~PulseAudioServer();

  // The value of PULSE_SERVER for a client: "unix:" and the socket path.
  std::string server() const;
  std::string environment_entry() const { return "PULSE_SERVER=" + server(); }

  // Writes all of `bytes` into the pipe source (blocking while it reads).
  std::expected<void, std::string> write(std::span<const std::byte> bytes);
  // pactl against this server; its output.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // Record streams attached to the server's sources (`pactl list short source-outputs`).
  std::expected<std::size_t, std::string> source_outputs() const;
  // Unloads the pipe source: every stream on it fails.
  std::expected<void, std::string> unload_source();

 private:
  PulseAudioServer(TempDir dir, ChildProcess child)
      : dir_(std::move(dir)), child_(std::move(child)) {}
  std::vector<std::string> client_environment() const;

  TempDir dir_;
  std::optional<ChildProcess> child_;
  int fifo_ = -1;
};

}  // namespace kiv::testing
