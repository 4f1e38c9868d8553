/*
 * Runs tinyproxy as a child process from a configuration generated in a private temporary
 * directory. start checks the credentials, creates the directory and lets launch_with_retries call
 * launch, which picks a port, writes the files afresh and waits until the proxy accepts
 * connections. The object keeps the directory and the process together, and log reads the file
 * that the running proxy writes.
 */
#include "tests/support/servers/http_proxy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/servers/server_common.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::testing {

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// Credentials go unquoted into a BasicAuth line whose fields are split at blanks: the password
// "two words" would become two fields, and a line break would begin a new directive.
bool usable_in_config(const std::string& text) {
  return !text.empty() && text.find_first_of(" \t\"\r\n") == std::string::npos;
}

}  // namespace

std::expected<HttpProxy, std::string> HttpProxy::start(HttpProxyOptions options) {
  if (options.basic_auth && (!usable_in_config(options.basic_auth->first) ||
                             !usable_in_config(options.basic_auth->second))) {
    return std::unexpected(std::string("proxy user and password must be plain words"));
  }
  auto dir = TempDir::create("kiv-proxy");
  if (!dir) return std::unexpected(dir.error());
  HttpProxy proxy(std::move(*dir), std::move(options));
  auto launched = launch_with_retries("tinyproxy", [&proxy] { return proxy.launch(); });
  if (!launched) return std::unexpected(launched.error());
  return proxy;
}

std::expected<void, std::string> HttpProxy::launch() {
  // The port is only free at this moment and could be taken before tinyproxy binds it, so each
  // attempt asks again instead of reusing the last one.
  auto port = free_port(host_);
  if (!port) return std::unexpected(port.error());
  port_ = *port;

  // tinyproxy drops to nobody after start-up and must still reach its files.
  ::chmod(dir().c_str(), 0711);
  auto log_file = dir_ / "tinyproxy.log";
  std::filesystem::remove(log_file);
  // The log is created here and opened to all writers because tinyproxy, once running as nobody,
  // could not create a file in this 0711 directory.
  if (auto wrote = write_file(log_file, ""); !wrote) return wrote;
  ::chmod(log_file.c_str(), 0666);
  // Tunnels may lead to loopback test servers only.
  auto filter = dir_ / "filter";
  if (auto wrote = write_file(filter, "^127\\.0\\.0\\.[0-9]+$\n^localhost$\n"); !wrote) {
    return wrote;
  }
  ::chmod(filter.c_str(), 0644);

  std::string config = fmt::format(
      "User nobody\nGroup nogroup\nPort {port}\nListen {host}\nTimeout 60\n"
      "LogFile \"{log}\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n"
      "DisableViaHeader Yes\nFilter \"{filter}\"\nFilterExtended Yes\nFilterDefaultDeny Yes\n",
      fmt::arg("port", port_), fmt::arg("host", host_), fmt::arg("log", log_file.string()),
      fmt::arg("filter", filter.string()));
  for (uint16_t allowed : options_.connect_ports)
    config += fmt::format("ConnectPort {}\n", allowed);
  if (options_.basic_auth) {
    config +=
        fmt::format("BasicAuth {} {}\n", options_.basic_auth->first, options_.basic_auth->second);
  }
  auto config_file = dir_ / "tinyproxy.conf";
  if (auto wrote = write_file(config_file, config); !wrote) return wrote;
  ::chmod(config_file.c_str(), 0600);

  SpawnOptions spawn;
  // "-d" keeps tinyproxy in the foreground, so the spawned child is the proxy itself and not a
  // parent that exits after forking.
  spawn.argv = {kTinyproxy, "-d", "-c", config_file.string()};
  spawn.env = server_environment(dir());
  spawn.log_file = dir_ / "tinyproxy.out";
  spawn.lifetime = options_.lifetime;
  auto ready = [this] { return port_accepts(host_, port_); };
  auto child = start_server(spawn, ready, {dir_ / "tinyproxy.out", log_file});
  if (!child) return std::unexpected(child.error());
  process_.emplace(std::move(*child));
  return {};
}

std::string HttpProxy::url() const { return fmt::format("http://{}:{}", host_, port_); }

std::string HttpProxy::log() const { return log_tail(dir_ / "tinyproxy.log", 20000); }

}  // namespace kiv::testing
