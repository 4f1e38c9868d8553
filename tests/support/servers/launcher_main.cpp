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
//   anything that fails                -> {"id": N, "error": "…"}

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"

namespace {

using kiv::json::Value;
using namespace kiv::testing;

// Long enough for a UI suite; the servers stop at stdin EOF anyway.
constexpr std::chrono::seconds kLifetime{1800};

Value describe(const DovecotServer& imap, const SmtpServer& smtp, const HttpProxy& proxy,
               const MailCenterFake& center) {
  Value users = Value::array();
  for (const auto& user : imap.users())
    users.push_back({{"name", user.name}, {"password", user.password}});
  return Value{
      {"imap",
       {{"host", imap.host()}, {"plainPort", imap.plain_port()}, {"tlsPort", imap.tls_port()}}},
      {"smtp",
       {{"host", smtp.host()}, {"plainPort", smtp.plain_port()}, {"tlsPort", smtp.tls_port()}}},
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

Value answer(const DovecotServer& imap, const HttpProxy& proxy, MailCenterFake& center,
             const Value& request) {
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
  if (request.contains("proxyLog")) return {{"output", proxy.log()}};
  if (auto c = request.find("center"); c != request.end()) return control_mail_center(center, *c);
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

  std::cout << kiv::json::write_ordered(describe(imap, (*servers)->smtp, *proxy, *center))
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = kiv::json::parse_strict(line);
    Value reply;
    if (!request || !request->is_object()) {
      reply = {{"error",
                request ? std::string("a request must be an object") : request.error().message}};
    } else {
      reply = answer(imap, *proxy, *center, *request);
      if (auto id = request->find("id"); id != request->end()) reply["id"] = *id;
    }
    std::cout << kiv::json::write_ordered(reply) << std::endl;
  }
  return 0;
}
