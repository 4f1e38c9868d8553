/*
 * Runs a Python SMTP server as a child process and talks to it through files in one temporary
 * directory. start() prepares the certificates, the "received" directory and the control file,
 * then launch() writes the configuration, spawns the script and waits for its "ready" file.
 * Afterwards the directory is the shared state: set_fault() goes through the control file, while
 * received() and probes() read what the server has left under "received". These readers need only
 * the directory, so they still work after stop().
 */
#include "tests/support/servers/smtp_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "tests/support/servers/fault_control.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::testing {

namespace {

// Debian's interpreter, where python3-aiosmtpd is installed; the python3
// first on PATH may be another one.
constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path script_path() {
  return std::filesystem::path(KIV_TEST_SERVERS_DIR) / "smtp_server.py";
}

// Builds one message from two files: the JSON record holds the envelope, and its data_file member
// names a file beside it with the raw message. Keeping the body outside the JSON leaves its bytes
// unescaped.
std::expected<ReceivedMessage, std::string> read_record(const std::filesystem::path& json_file) {
  auto text = read_file(json_file);
  if (!text) return std::unexpected(text.error());
  auto document = json::parse_document(*text);
  if (!document) {
    return std::unexpected(fmt::format("{}: {}", json_file.string(), document.error().message));
  }
  json::RecordReader record(*document, "ReceivedMessage");
  ReceivedMessage message;
  message.helo = record.required<std::string>("helo");
  message.mail_from = record.required<std::string>("mail_from");
  message.mail_options = record.required<std::vector<std::string>>("mail_options");
  message.rcpt_to = record.required<std::vector<std::string>>("rcpt_to");
  message.auth_user = record.required<std::string>("auth_user");
  message.tls = record.required<bool>("tls");
  auto data_file = record.required<std::string>("data_file");
  // Failures of the required() calls above are reported here, so data_file must not be used before
  // this check. Unknown members are ignored, which lets the script record more than this reader
  // knows.
  if (auto done = record.finish(json::Unknown::ignore); !done) {
    return std::unexpected(fmt::format("{}: {}", json_file.string(), done.error().message));
  }
  auto data = read_file(json_file.parent_path() / data_file);
  if (!data) return std::unexpected(data.error());
  message.data = std::move(*data);
  return message;
}

// No fault becomes JSON null. stallMs is written for every action, so a plain drop fault still
// carries the default 1500.
json::Value fault_json(const std::optional<SmtpFault>& fault) {
  if (!fault) return nullptr;
  return {{"step", smtp_fault_step_name(fault->step)},
          {"action", smtp_fault_action_name(fault->action)},
          {"stallMs", fault->stall.count()}};
}

}  // namespace

// The table is indexed by the enumerator's value, so it must keep the order of SmtpFault::Step:
// Step::dot is 9 and names[9] is "dot". A step added in the middle of the enum needs its name at
// the same place here.
std::string_view smtp_fault_step_name(SmtpFault::Step step) {
  constexpr std::string_view names[] = {"connect", "greeting", "ehlo",    "starttls",
                                        "auth",    "mail",     "rcpt",    "data",
                                        "body",    "dot",      "accepted"};
  return names[static_cast<int>(step)];
}

// Indexed like the step names: the order must match SmtpFault::Action, where permanent is 3.
std::string_view smtp_fault_action_name(SmtpFault::Action action) {
  constexpr std::string_view names[] = {"drop", "stall", "temporary", "permanent"};
  return names[static_cast<int>(action)];
}

std::expected<SmtpServer, std::string> SmtpServer::start(SmtpOptions options) {
  auto dir = TempDir::create("kiv-smtp");
  if (!dir) return std::unexpected(dir.error());
  // From here the server object owns the directory, so every early return below also removes it.
  SmtpServer server(std::move(*dir), std::move(options));
  auto ca = shared_or_new_ca(server.options_.ca, server.dir());
  if (!ca) return std::unexpected(ca.error());
  server.ca_ = *ca;
  std::filesystem::create_directories(server.dir_ / "received");
  // close_after_data is translated into the fault {dot, drop}, but an explicitly given fault wins
  // over it.
  if (server.options_.close_after_data && !server.options_.fault) {
    server.options_.fault = SmtpFault{SmtpFault::Step::dot, SmtpFault::Action::drop};
  }
  // The starting fault goes into the control file as well as into launch()'s configuration, so
  // both agree when the server comes up. The file is written once, before the retries.
  const json::Value control = {{"generation", 0}, {"fault", fault_json(server.options_.fault)}};
  if (auto wrote = write_file(server.control_file(), json::write_ordered(control)); !wrote) {
    return std::unexpected(wrote.error());
  }
  // The lambda refers to the local object, which is fine because the launches all end before
  // `server` is returned.
  auto launched = launch_with_retries("SMTP server", [&server] { return server.launch(); });
  if (!launched) return std::unexpected(launched.error());
  return server;
}

// Makes one attempt to start the process. It can be called again after a failure: the ports are
// asked for anew, the configuration is overwritten and the ready file is cleared.
std::expected<void, std::string> SmtpServer::launch() {
  auto plain = free_port(host_);
  auto tls = free_port(host_);
  if (!plain || !tls) return std::unexpected(std::string("no free loopback port"));
  plain_port_ = *plain;
  tls_port_ = *tls;

  // Starting from an explicit object keeps "users" an object even when no user is configured. If a
  // name occurs twice, the later password replaces the earlier one.
  json::Value users = json::Value::object();
  for (const auto& user : options_.users) users[user.name] = user.password;
  json::Value config = {
      {"host", host_},
      {"port", plain_port_},
      {"tls_port", tls_port_},
      {"hostname", options_.hostname},
      {"cert", ca_.server_cert.string()},
      {"key", ca_.server_key.string()},
      {"users", users},
      {"eight_bit", options_.eight_bit},
      {"auth_require_tls", options_.auth_require_tls},
      {"reject_recipients", options_.reject_recipients},
      {"fault", fault_json(options_.fault)},
      {"control_file", control_file().string()},
      {"connect_probe", options_.connect_probe},
      {"record_dir", (dir_ / "received").string()},
      {"ready_file", (dir_ / "ready").string()},
  };
  auto config_file = dir_ / "smtp.json";
  if (auto wrote = write_file(config_file, json::write_ordered(config)); !wrote) return wrote;
  // A ready file left by an earlier attempt would make start_server report success at once, since
  // it asks for readiness before it looks at the child.
  std::filesystem::remove(dir_ / "ready");

  SpawnOptions spawn;
  // -B keeps Python from writing bytecode files beside the script, and -I isolates it from PYTHON*
  // variables and the user's site-packages.
  spawn.argv = {kPython, "-B", "-I", script_path().string(), config_file.string()};
  spawn.env = server_environment(dir());
  spawn.log_file = dir_ / "smtp.log";
  spawn.lifetime = options_.lifetime;
  auto ready = [this] { return std::filesystem::exists(dir_ / "ready"); };
  auto child = start_server(spawn, ready, {dir_ / "smtp.log"});
  if (!child) return std::unexpected(child.error());
  // process_ is filled only once the server has reported ready; a failed attempt leaves it empty.
  process_.emplace(std::move(*child));
  return {};
}

std::string SmtpServer::log() const { return log_tail(dir_ / "smtp.log", 20000); }

std::expected<void, std::string> SmtpServer::set_fault(std::optional<SmtpFault> fault) const {
  return write_fault_control(control_file(), {{"fault", fault_json(fault)}});
}

std::expected<std::vector<std::string>, std::string> SmtpServer::probes() const {
  std::vector<std::string> out;
  std::error_code error;
  // With the error_code overload a directory that cannot be opened gives an empty loop, so the
  // error has to be checked after it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "received", error)) {
    const std::string name = entry.path().filename().string();
    // The same directory also holds the message records, so both the prefix and the extension are
    // checked.
    if (!name.starts_with("probe-") || entry.path().extension() != ".txt") continue;
    auto text = read_file(entry.path());
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  if (error) return std::unexpected("cannot list probes: " + error.message());
  return out;
}

std::expected<std::vector<ReceivedMessage>, std::string> SmtpServer::received() const {
  std::vector<std::filesystem::path> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "received", error)) {
    if (entry.path().extension() == ".json") records.push_back(entry.path());
  }
  if (error) return std::unexpected("cannot list received messages: " + error.message());
  // Directory iteration has no defined order. Sorting by path makes the result follow the file
  // names, so "in order" depends on the script naming its records so that they sort by arrival.
  std::sort(records.begin(), records.end());
  std::vector<ReceivedMessage> messages;
  for (const auto& record : records) {
    auto message = read_record(record);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Rereads all records every 20 ms until there are enough. The result may hold more than `count`
// messages, and a `count` of zero returns after the first read.
std::expected<std::vector<ReceivedMessage>, std::string> SmtpServer::wait_for_messages(
    size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto messages = received();
    // A read error also ends the wait at once; it is not retried until the deadline.
    if (!messages || messages->size() >= count) return messages;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          fmt::format("{} of {} messages after {} ms", messages->size(), count, timeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Calling this again does nothing, because process_ is empty after the first call.
void SmtpServer::stop() {
  if (process_) process_->stop(std::chrono::milliseconds(2000));
  process_.reset();
}

}  // namespace kiv::testing
