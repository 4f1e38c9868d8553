// test-servers-launcher: starts Dovecot, aiosmtpd, tinyproxy and the
// mail-center fake for tests written in other languages (the UI's Node
// tests), prints one JSON line with their ports, users and the CA file, then
// serves requests on stdin until it closes, and stops the servers.
//
// Requests, one JSON object a line, each answered by one line:
//   {"id": N, "append": {"user", "mailbox", "message", "flags": [..], "internalDate"}}
//       -> {"id": N, "uids": [..]}
//   {"id": N, "doveadm": ["arg", ..]}  -> {"id": N, "output": "…"}
//   {"id": N, "proxyLog": true}         -> {"id": N, "output": "…"} (tinyproxy's log)
//   {"id": N, "center": {…}}            -> the fake's answer (mail_center_control.cpp)
//   {"id": N, "smtpReceived": "smtp"|"smtpUncertain"}
//       -> {"id": N, "messages": [{"mailFrom", "rcptTo": [..], "data"}, ..]}
//
// "smtpUncertain" is a second aiosmtpd that records each message and then
// closes the connection without the final reply.
//
// A PulseAudio server with a pipe source as its microphone, started on
// request (one at a time; a new start replaces it):
//   {"id": N, "pulse": {"start": {"format", "rate", "channels"}}}
//       -> {"id": N, "server": "unix:…"} (the client's PULSE_SERVER)
//   {"id": N, "pulse": {"write": "<base64>"}}  -> {"id": N, "written": bytes}
//       (answered once the pipe source has taken the bytes from its FIFO)
//   {"id": N, "pulse": {"sourceOutputs": true}} -> {"id": N, "count": n}
//   anything that fails                -> {"id": N, "error": "…"}

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/pulse_audio_server.h"

namespace {

using kiv::json::Value;
using namespace kiv::testing;

// Long enough for a UI suite; the servers stop at stdin EOF anyway.
constexpr std::chrono::seconds kLifetime{1800};

struct LauncherServers {
  const DovecotServer& imap;
  const SmtpServer& smtp;
  const SmtpServer& uncertain;
  const HttpProxy& proxy;
  MailCenterFake& center;
  std::unique_ptr<PulseAudioServer>& pulse;
};

Value smtp_ports(const SmtpServer& smtp) {
  return {{"host", smtp.host()}, {"plainPort", smtp.plain_port()}, {"tlsPort", smtp.tls_port()}};
}

Value describe(const LauncherServers& servers) {
  const DovecotServer& imap = servers.imap;
  const HttpProxy& proxy = servers.proxy;
  const MailCenterFake& center = servers.center;
  Value users = Value::array();
  for (const auto& user : imap.users())
    users.push_back({{"name", user.name}, {"password", user.password}});
  return Value{
      {"imap",
       {{"host", imap.host()}, {"plainPort", imap.plain_port()}, {"tlsPort", imap.tls_port()}}},
      {"smtp", smtp_ports(servers.smtp)},
      {"smtpUncertain", smtp_ports(servers.uncertain)},
      {"proxy", {{"host", proxy.host()}, {"port", proxy.port()}, {"url", proxy.url()}}},
      {"center", {{"origin", center.origin()}, {"port", center.port()}}},
      {"users", users},
      {"caFile", imap.ca_file().string()},
  };
}

std::vector<std::string> strings(const Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string text_member(const Value& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Value received_by(const SmtpServer& smtp) {
  auto messages = smtp.received();
  if (!messages) return {{"error", messages.error()}};
  Value list = Value::array();
  for (const auto& m : *messages)
    list.push_back({{"mailFrom", m.mail_from}, {"rcptTo", m.rcpt_to}, {"data", m.data}});
  return {{"messages", std::move(list)}};
}

Value control_pulse(std::unique_ptr<PulseAudioServer>& pulse, const Value& request) {
  if (auto start = request.find("start"); start != request.end() && start->is_object()) {
    PulseSourceFormat format;
    if (auto name = text_member(*start, "format"); !name.empty()) format.format = name;
    if (auto rate = start->find("rate"); rate != start->end() && rate->is_number_integer())
      format.rate = rate->get<std::uint32_t>();
    if (auto n = start->find("channels"); n != start->end() && n->is_number_integer())
      format.channels = n->get<std::uint16_t>();
    pulse.reset();
    auto started = PulseAudioServer::start(format);
    if (!started) return {{"error", started.error()}};
    pulse = std::move(*started);
    return {{"server", pulse->server()}};
  }
  if (!pulse) return {{"error", "no PulseAudio server was started"}};
  if (const std::string* text = kiv::json::find_string(request, "write")) {
    auto bytes = kiv::base64::decode(*text);
    if (!bytes) return {{"error", bytes.error()}};
    auto written = pulse->write(std::as_bytes(std::span(*bytes)));
    if (!written) return {{"error", written.error()}};
    return {{"written", bytes->size()}};
  }
  if (request.contains("sourceOutputs")) {
    auto count = pulse->source_outputs();
    if (!count) return {{"error", count.error()}};
    return {{"count", *count}};
  }
  return {{"error", "unknown pulse request"}};
}

Value answer(const LauncherServers& servers, const Value& request) {
  const DovecotServer& imap = servers.imap;
  if (auto append = request.find("append"); append != request.end() && append->is_object()) {
    SeedMessage message;
    message.bytes = text_member(*append, "message");
    message.internal_date = text_member(*append, "internalDate");
    if (auto flags = append->find("flags"); flags != append->end()) message.flags = strings(*flags);
    std::string mailbox = text_member(*append, "mailbox");
    auto uid =
        imap.append(text_member(*append, "user"), mailbox.empty() ? "INBOX" : mailbox, message);
    if (!uid) return {{"error", uid.error()}};
    return {{"uids", Value::array({*uid})}};
  }
  if (auto args = request.find("doveadm"); args != request.end() && args->is_array()) {
    auto output = imap.doveadm(strings(*args));
    if (!output) return {{"error", output.error()}};
    return {{"output", *output}};
  }
  if (request.contains("proxyLog")) return {{"output", servers.proxy.log()}};
  if (auto c = request.find("center"); c != request.end())
    return control_mail_center(servers.center, *c);
  if (auto p = request.find("pulse"); p != request.end() && p->is_object())
    return control_pulse(servers.pulse, *p);
  if (const std::string* which = kiv::json::find_string(request, "smtpReceived")) {
    if (*which == "smtp") return received_by(servers.smtp);
    if (*which == "smtpUncertain") return received_by(servers.uncertain);
  }
  return {{"error", "unknown request"}};
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  MailServersOptions mail_options;
  mail_options.lifetime = kLifetime;
  auto servers = start_mail_servers(DovecotOptions{}.users, mail_options);
  if (!servers) {
    std::cerr << "test-servers-launcher: " << servers.error() << "\n";
    return 1;
  }
  const DovecotServer& imap = (*servers)->imap;
  SmtpOptions uncertain_options;
  uncertain_options.users = imap.users();
  uncertain_options.ca = (*servers)->ca;
  uncertain_options.lifetime = kLifetime;
  uncertain_options.close_after_data = true;
  auto uncertain = SmtpServer::start(uncertain_options);
  if (!uncertain) {
    std::cerr << "test-servers-launcher: " << uncertain.error() << "\n";
    return 1;
  }
  HttpProxyOptions proxy_options;
  proxy_options.lifetime = kLifetime;
  auto proxy = HttpProxy::start(proxy_options);
  if (!proxy) {
    std::cerr << "test-servers-launcher: " << proxy.error() << "\n";
    return 1;
  }

  auto center = MailCenterFake::start();
  if (!center) {
    std::cerr << "test-servers-launcher: " << center.error() << "\n";
    return 1;
  }

  std::unique_ptr<PulseAudioServer> pulse;
  const LauncherServers launched{imap, (*servers)->smtp, *uncertain, *proxy, *center, pulse};
  std::cout << kiv::json::write_ordered(describe(launched)) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = kiv::json::parse_strict(line);
    Value reply;
    if (!request || !request->is_object()) {
      reply = {{"error",
                request ? std::string("a request must be an object") : request.error().message}};
    } else {
      reply = answer(launched, *request);
      if (auto id = request->find("id"); id != request->end()) reply["id"] = *id;
    }
    std::cout << kiv::json::write_ordered(reply) << std::endl;
  }
  return 0;
}
