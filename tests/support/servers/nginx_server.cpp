/*
 * Runs a real nginx over TLS on a loopback port, with its configuration, logs and temporary files
 * in one temporary directory. Starting writes the configuration, spawns the process and returns
 * once the port accepts. The access log in that directory is how a test later sees which requests
 * arrived.
 */
#include "tests/support/servers/nginx_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/servers/wire_client.h"

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx stays one foreground process, so stopping the spawned child stops the whole server. The
// temporary paths are set because the built-in defaults usually need root.
std::string config(const fs::path& dir, const NginxOptions& options, uint16_t port) {
  const std::string d = dir.string();
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log info;\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  log_format kiv '$request_method $uri $http_range $status $body_bytes_sent';\n"
    << "  access_log " << d << "/access.log kiv;\n"
    << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
    << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
    << "  scgi_temp_path " << d << "/scgi;\n"
    << "  default_type application/octet-stream;\n"
    << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
    << "    ssl_certificate " << options.tls.server_cert.string() << ";\n"
    << "    ssl_certificate_key " << options.tls.server_key.string() << ";\n"
    << "    root " << options.root.string() << ";\n";
  // Bytes per second for each response: at 65536, a 1 MiB file takes about 16 seconds. Zero leaves
  // the transfer unthrottled.
  if (options.rate > 0) c << "    limit_rate " << options.rate << ";\n";
  c << "  }\n}\n";
  return c.str();
}

}  // namespace

std::expected<std::unique_ptr<NginxServer>, std::string> NginxServer::start(
    const NginxOptions& options) {
  if (!fs::exists(kNginx)) return std::unexpected(std::string("nginx is not installed"));
  auto dir = TempDir::create("kiv-nginx");
  if (!dir) return std::unexpected(dir.error());
  uint16_t port = 0;
  if (options.port) {
    port = *options.port;
  } else {
    auto free = free_port();
    if (!free) return std::unexpected(free.error());
    port = *free;
  }
  const fs::path conf = dir->path() / "nginx.conf";
  if (auto w = write_file(conf, config(dir->path(), options, port)); !w)
    return std::unexpected(w.error());
  const fs::path log = dir->path() / "nginx.out";
  // "-e" covers messages nginx writes before it has read error_log from the configuration.
  auto child =
      ChildProcess::spawn({.argv = {kNginx, "-p", dir->path().string(), "-c", conf.string(), "-e",
                                    (dir->path() / "error.log").string()},
                           .env = server_environment(dir->path()),
                           .log_file = log,
                           .working_dir = dir->path(),
                           .lifetime = 900s});
  if (!child) return std::unexpected(child.error());
  // Up once it accepts; a bound sized to a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!port_accepts("127.0.0.1", port)) {
    // A child that exits early, say over a bad configuration, ends the wait at once instead of
    // using up the 30 seconds.
    if (!child->running() || std::chrono::steady_clock::now() > until) {
      child->stop();
      return std::unexpected("nginx did not start: " + read_file(log).value_or("") +
                             read_file(dir->path() / "error.log").value_or(""));
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::unique_ptr<NginxServer>(new NginxServer(std::move(*dir), port, std::move(*child)));
}

NginxServer::~NginxServer() { kill(); }

std::string NginxServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

// Clearing the child makes a second call, such as the destructor's, do nothing.
void NginxServer::kill() {
  if (child_) child_->stop();
  child_.reset();
}

// Rereads the whole log on each call; an unreadable log gives no lines. A request for the first
// 100 bytes reads "GET /a.bin bytes=0-99 206 100", with "-" as the third field when no Range was
// sent. nginx logs a request as it finishes, so a line can trail the client's last byte.
std::vector<std::string> NginxServer::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_.path() / "access.log").value_or(""));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace kiv::testing
