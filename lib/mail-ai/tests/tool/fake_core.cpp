// Small stand-ins for the core program, one per misbehaviour, built from
// this file with FAKE_CORE_MODE set. They speak just enough of the framed
// protocol: the "initialize" reply echoes the binding it was sent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/json.h"

namespace {

// Reads framed JSON requests from standard input and answers on standard output, with one
// deliberate deviation chosen at build time by the mode. main takes one frame at a time, and
// next_frame draws on a buffer that fill tops up. The broken modes answer "initialize" with bad
// bytes; the others complete the handshake and differ later.
enum Mode { echo, hang, garbage, huge_length, long_header, wrong_echo, ignore_eof, marker };

// Bytes read but not yet consumed. One read may bring part of a frame or several, so the remainder
// has to survive between calls.
std::string buffer;

bool fill() {
  char chunk[4096];
  const ssize_t n = ::read(0, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns false once input ends or fails, even in the middle of a frame. Otherwise it removes
// exactly one frame and leaves what follows.
bool next_frame(std::string& body) {
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The header is taken to be "Content-Length: " and nothing more; that prefix is 16
      // characters long, so the digits start at 16.
      const std::size_t length = std::stoul(buffer.substr(16, end - 16));
      while (buffer.size() < end + 4 + length) {
        if (!fill()) return false;
      }
      body = buffer.substr(end + 4, length);
      buffer.erase(0, end + 4 + length);
      return true;
    }
    if (!fill()) return false;
  }
}

void write_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    // A closed or failing output ends the process at once with status 3.
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void send(const kiv::json::Value& message) {
  const std::string body = kiv::json::write_sorted_compact(message);
  write_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

kiv::json::Value initialize_result(const kiv::json::Value& params, Mode mode) {
  kiv::json::Value binding = params["product_core"];
  // Alters one digest in the copied binding, so the reply is well formed but no longer matches
  // what was sent.
  if (mode == wrong_echo) binding["pack"]["extra_sha256"] = "sha256:00";
  return {{"product_core", binding},
          {"execution_available", true},
          {"methods",
           {"initialize", "shutdown", "session/open", "session/close", "session/cancel",
            "text/complete", "structured/complete", "tool/session"}}};
}

}  // namespace

int main() {
  const Mode mode = static_cast<Mode>(FAKE_CORE_MODE);
  if (mode == marker) {
    // Proof that this program ran: a file named after the host's pid.
    const char* home = std::getenv("HOME");
    const std::string path =
        std::string(home ? home : "/tmp") + "/kiv-fake-core-ran-" + std::to_string(::getppid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  std::string body;
  while (next_frame(body)) {
    auto request = kiv::json::parse_strict(body);
    if (!request) return 2;
    const std::string method = (*request)["method"].get<std::string>();
    const auto& id = (*request)["id"];
    if (method == "initialize") {
      if (mode == garbage) {
        write_raw("this is no frame\r\n\r\n");
        continue;
      }
      if (mode == huge_length) {
        // Announces 64 MiB plus one byte and sends no body.
        write_raw("Content-Length: 67108865\r\n\r\n");
        continue;
      }
      if (mode == long_header) {
        // No blank line follows, so the header never ends for the reader.
        write_raw("X-Filler: " + std::string(9000, 'x') + "\r\n");
        continue;
      }
      send({{"id", id}, {"result", initialize_result((*request)["params"], mode)}});
      continue;
    }
    if (mode == hang) continue;  // never answers anything after the handshake
    if (method == "shutdown") {
      send({{"id", id}, {"result", nullptr}});
      // The reply is sent first; then the process stays until a signal ends it.
      if (mode == ignore_eof) {
        for (;;) ::pause();
      }
      return 0;
    }
    if (method == "session/open") {
      send({{"id", id}, {"result", {{"session_id", "fake-session"}}}});
      continue;
    }
    send({{"id", id}, {"result", {{"text", "fake text"}, {"tool_rounds", 0}}}});
  }
  // Input has ended here without a shutdown request, and this mode still does not exit.
  if (mode == ignore_eof) {
    for (;;) ::pause();
  }
  return 0;
}
