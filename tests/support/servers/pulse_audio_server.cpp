#include "tests/support/servers/pulse_audio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace kiv::testing {
namespace {

constexpr const char* kSourceName = "kiv_test_mic";

std::string spec_arguments(const PulseSourceFormat& source) {
  return " format=" + source.format + " rate=" + std::to_string(source.rate) +
         " channels=" + std::to_string(source.channels);
}

std::size_t count_lines(const std::string& text) {
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ++lines;
  return lines;
}

}  // namespace

std::expected<std::unique_ptr<PulseAudioServer>, std::string> PulseAudioServer::start(
    PulseSourceFormat source, PulseMicrophone microphone) {
  auto dir = TempDir::create("kiv-pulse");
  if (!dir) return std::unexpected(dir.error());
  const auto root = dir->path();
  SpawnOptions options;
  // The null sink renders ahead; rewinding that for a new stream loses the
  // stream's head on the monitor, hence no rewinds.
  const bool monitor = microphone == PulseMicrophone::sink_monitor;
  // -n: no default script; the two modules are all the server has (no
  // stream-restore: a playback stream starts at unity volume). As root the
  // daemon warns and runs; the pid file would clash between tests.
  options.argv = {
      "/usr/bin/pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--log-target=stderr",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + (root / "native").string(),
      "-L",
      monitor ? std::string("module-null-sink norewinds=1 sink_name=") + kSourceName +
                    spec_arguments(source)
              : std::string("module-pipe-source source_name=") + kSourceName +
                    " file=" + (root / "mic").string() + spec_arguments(source)};
  options.env = server_environment(root);
  options.env.push_back("XDG_RUNTIME_DIR=" + root.string());
  options.env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  options.log_file = root / "pulseaudio.log";
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<PulseAudioServer> server(
      new PulseAudioServer(std::move(*dir), std::move(*child), source, microphone));

  // Ready when pactl gets an answer; bounded by wall time for a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (true) {
    if (!server->child_->running()) {
      auto log = read_file(root / "pulseaudio.log");
      return std::unexpected("pulseaudio exited: " + (log ? *log : std::string()));
    }
    auto info = server->pactl({"info"});
    if (info) break;
    last = info.error();
    if (std::chrono::steady_clock::now() > until)
      return std::unexpected("pulseaudio did not answer: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string default_source = std::string(kSourceName) + (monitor ? ".monitor" : "");
  if (auto set = server->pactl({"set-default-source", default_source}); !set)
    return std::unexpected(set.error());
  if (monitor) return server;
  // A writer kept open from now on: the source never sees its FIFO end.
  server->fifo_ = ::open((root / "mic").c_str(), O_WRONLY | O_CLOEXEC);
  if (server->fifo_ < 0) return std::unexpected(std::string("open FIFO: ") + std::strerror(errno));
  return server;
}

PulseAudioServer::~PulseAudioServer() {
  if (fifo_ >= 0) ::close(fifo_);
  if (child_) child_->stop();
}

std::string PulseAudioServer::server() const { return "unix:" + (dir_.path() / "native").string(); }

std::vector<std::string> PulseAudioServer::client_environment() const {
  auto env = server_environment(dir_.path());
  env.push_back(environment_entry());
  env.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());
  return env;
}

std::expected<std::string, std::string> PulseAudioServer::pactl(
    const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(argv, client_environment());
}

std::expected<std::size_t, std::string> PulseAudioServer::source_outputs() const {
  auto listed = pactl({"list", "short", "source-outputs"});
  if (!listed) return std::unexpected(listed.error());
  return count_lines(*listed);
}

std::expected<void, std::string> PulseAudioServer::unload_source() {
  auto unloaded =
      pactl({"unload-module", microphone_ == PulseMicrophone::sink_monitor ? "module-null-sink"
                                                                           : "module-pipe-source"});
  if (!unloaded) return std::unexpected(unloaded.error());
  return {};
}

std::expected<void, std::string> PulseAudioServer::write(std::span<const std::byte> bytes) {
  if (microphone_ == PulseMicrophone::sink_monitor) return play(bytes);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fifo_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("write FIFO: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// pacat in the sink's own spec: no resampling or conversion on the way, and
// it returns once the stream drained, i.e. the sink rendered every byte.
std::expected<void, std::string> PulseAudioServer::play(std::span<const std::byte> bytes) {
  const auto file = dir_.path() / "playback.raw";
  if (auto written = write_file(
          file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written)
    return std::unexpected(written.error());
  auto played = run_checked(
      {"/usr/bin/pacat", "--playback", "--raw", "--format=" + source_.format,
       "--rate=" + std::to_string(source_.rate), "--channels=" + std::to_string(source_.channels),
       std::string("--device=") + kSourceName, file.string()},
      client_environment(), std::chrono::seconds(120));
  if (!played) return std::unexpected("pacat: " + played.error());
  return {};
}

}  // namespace kiv::testing
