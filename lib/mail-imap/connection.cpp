/*
 * Opens IMAP connections and logs in on them. imap_connect chooses the TLS settings, opens the
 * route, sets the socket time-outs and takes one of two paths: STARTTLS, which reads the greeting
 * in the clear and then upgrades, or TLS from the first byte, which reads the greeting and sends
 * the identification command. Both yield a session that is not logged in yet. The two login
 * functions pass their own authentication step to connect_and_store, which runs it on a fresh
 * session and puts that session in the pool once the step has succeeded.
 */
#include "mail-imap/connection.h"

#include <chrono>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "mail-core/xoauth2.h"
#include "mail-imap/classify.h"
#include "mail-imap/response_data.h"

namespace kiv::imap {

namespace {

using mail::MailError;
using platform::ByteStream;
using platform::TcpStream;
using platform::TlsStream;

// The result points into options or into system, so both must outlive its use; that is why the
// caller owns system. Null means the system configuration could not be made, and error then says
// why.
const platform::TlsConfig* tls_config(const ImapClientOptions& options,
                                      std::optional<platform::TlsConfig>& system,
                                      platform::TlsError& error) {
  if (options.tls) return &*options.tls;
  auto made = platform::TlsConfig::system();
  if (!made) {
    error = made.error();
    return nullptr;
  }
  system.emplace(std::move(*made));
  return &*system;
}

// A raw line up to and including LF, from `pending` and then the stream;
// "" when the stream ends first. Used before the parser takes over.
std::expected<std::string, platform::IoError> read_raw_line(ByteStream& stream,
                                                            std::string& pending, size_t max_line) {
  char chunk[ImapSession::kReadChunk];
  while (true) {
    // What follows the LF stays in pending for the next call: "* OK\r\na0 O" returns "* OK\r\n"
    // and leaves "a0 O".
    size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      return line;
    }
    // Reached when pending holds no LF, so this bounds an unfinished line. A line can exceed
    // max_line by up to one chunk before it is noticed.
    if (pending.size() > max_line) {
      return std::unexpected(platform::IoError{platform::IoErrorKind::other, "line too long"});
    }
    auto got = stream.read_some(chunk);
    if (!got) return std::unexpected(got.error());
    // At the end of the stream the caller gets whatever is left, which may be a line without its
    // LF. pending is emptied, so the next call at the end returns "".
    if (*got == 0) return std::exchange(pending, std::string());
    pending.append(chunk, *got);
  }
}

// Failures from sending STARTTLS to the end of the handshake are forced into the TLS class here,
// whatever class their own words would have selected.
MailError starttls_failed(const ClientError& error) {
  return MailError::tls("starttls failed: " + error.display());
}

std::expected<ImapSession, MailError> upgrade_with_starttls(TcpStream tcp,
                                                            const platform::TlsConfig& config,
                                                            const AccountConfig& account,
                                                            const ImapClientOptions& options) {
  ImapSession plain(std::make_unique<TcpStream>(std::move(tcp)), options.limits, {},
                    options.session_limits());
  // The server speaks first. The greeting has to be taken off the stream before STARTTLS goes out,
  // or it would be read as part of the answer.
  auto greeting = plain.read_response();
  if (!greeting) return std::unexpected(classify_imap_error(greeting.error()));

  auto command = CommandBuilder(plain.next_tag(), "STARTTLS").finish();
  if (!command)
    return std::unexpected(classify_imap_error(ClientError::from_imap(command.error())));
  auto answer = plain.run(*command);
  if (!answer) return std::unexpected(starttls_failed(answer.error()));
  // Bytes after the OK arrived in the clear but would be read as if they
  // came through TLS: a man in the middle's injected responses.
  if (plain.buffered() > 0) {
    return std::unexpected(starttls_failed(
        ClientError{ClientError::Kind::parse, "unexpected data after the STARTTLS response", {}}));
  }
  std::unique_ptr<ByteStream> released = plain.release_stream();
  // The cast holds because plain was built on a TcpStream above. The handshake needs the socket
  // itself, so it is moved out of the released stream.
  TcpStream bare = std::move(static_cast<TcpStream&>(*released));
  auto secured = TlsStream::handshake(config, std::move(bare), account.imapHost);
  if (!secured) {
    return std::unexpected(
        starttls_failed(ClientError{ClientError::Kind::tls, secured.error().text, {}}));
  }
  // Nothing learnt before TLS is kept: a fresh client, tags from 0.
  return ImapSession(std::make_unique<TlsStream>(std::move(*secured)), options.limits, {},
                     options.session_limits());
}

std::expected<ImapSession, MailError> start_implicit_tls(TcpStream tcp,
                                                         const platform::TlsConfig& config,
                                                         const AccountConfig& account,
                                                         const ImapClientOptions& options) {
  auto secured = TlsStream::handshake(config, std::move(tcp), account.imapHost);
  if (!secured) {
    // imap_connect set time-outs on the socket, and on a blocking socket an expired one shows up
    // as would-block. The "timeout: " prefix makes it a network failure; the word "handshake"
    // would otherwise suggest a TLS one.
    if (secured.error().would_block) {
      return std::unexpected(MailError::network("timeout: tls handshake blocked"));
    }
    return std::unexpected(classify_tls_error(std::move(secured.error())));
  }
  auto stream = std::make_unique<TlsStream>(std::move(*secured));
  // Carries bytes read past one line to the next read_raw_line and finally into the session, so a
  // response that arrived together with the "a0" line is not lost.
  std::string pending;
  auto greeting = read_raw_line(*stream, pending, options.limits.max_line);
  if (!greeting) return std::unexpected(classify_network_error(greeting.error()));
  if (!text::is_valid_utf8(*greeting)) {
    return std::unexpected(classify_network_error(
        platform::IoError{platform::IoErrorKind::other, "stream did not contain valid UTF-8"}));
  }
  // A stream that ended before its first byte gives an empty greeting, which is refused here too.
  if (greeting->size() < 2 || !greeting->starts_with("* ")) {
    return std::unexpected(MailError::protocol("bad greeting: " + *greeting));
  }
  if (auto sent = stream->write_all(identification_command()); !sent) {
    return std::unexpected(classify_network_error(sent.error()));
  }
  // Whatever the server answers, its tagged line ends the exchange; it is
  // bounded like a command, so untagged noise cannot hold it open.
  const auto deadline = std::chrono::steady_clock::now() + options.command.base_time;
  size_t received = 0;
  while (true) {
    // The deadline is looked at between lines, not during a read; a silent server is stopped by
    // the socket time-out instead.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          classify_network_error(platform::IoError::timed_out(kCommandTimedOut)));
    }
    auto line = read_raw_line(*stream, pending, options.limits.max_line);
    if (!line) return std::unexpected(classify_network_error(line.error()));
    // A tagged NO or BAD ends the loop just as OK does, since the session does not depend on the
    // identification. An empty line means the stream has ended, which is left for the session's
    // next read to find.
    if (line->empty() || line->starts_with("a0 ")) break;
    received += line->size();
    // Summed over all the untagged lines, so many short ones reach the limit just as a few long
    // ones do.
    if (received > options.command.max_bytes) {
      return std::unexpected(
          classify_imap_error(ClientError{ClientError::Kind::parse, kCommandTooLarge, {}}));
    }
  }
  return ImapSession(std::move(stream), options.limits, std::move(pending),
                     options.session_limits());
}

// The capabilities a login answer announces: its tagged [CAPABILITY ...]
// code, else untagged CAPABILITY data sent with it.
std::vector<std::string> announced_at_login(const CommandResult& answer) {
  // A tagged code that names anything is used alone. Otherwise the untagged lists are joined in
  // order of arrival, duplicates included.
  auto atoms = capabilities_of(answer.tagged);
  if (!atoms.empty()) return atoms;
  for (const Response& r : answer.untagged) {
    auto more = capabilities_of(r);
    atoms.insert(atoms.end(), more.begin(), more.end());
  }
  return atoms;
}

// Returns the ClientError unclassified, because the iCloud path in imap_login must tell a NO from
// other failures before it tries a second name.
std::expected<void, ClientError> login_once(ImapSession& session, std::string_view name,
                                            std::string_view password) {
  auto command = CommandBuilder(session.next_tag(), "LOGIN")
                     .quoted_or_literal(name)
                     .quoted_or_literal(password)
                     .finish();
  if (!command) return std::unexpected(ClientError::from_imap(command.error()));
  auto answer = session.run(*command);
  if (!answer) return std::unexpected(answer.error());
  session.set_login_capabilities(announced_at_login(*answer));
  return {};
}

// Reads the responses itself instead of using run, because the reply to a continuation request
// depends on whether the token has already gone out.
std::expected<void, MailError> authenticate_xoauth2(ImapSession& session, std::string_view user,
                                                    std::string_view token) {
  std::string initial = base64::encode(mail::xoauth2_initial_response(user, token));
  std::string tag = session.next_tag();
  // The token is not put on this line: an initial response there needs the server's SASL-IR
  // extension. It waits for the continuation request instead.
  auto command = CommandBuilder(tag, "AUTHENTICATE").raw("XOAUTH2").finish();
  if (!command)
    return std::unexpected(classify_imap_error(ClientError::from_imap(command.error())));
  if (auto sent = session.send(command->chunks[0]); !sent) {
    return std::unexpected(classify_imap_error(sent.error()));
  }
  bool token_sent = false;
  while (true) {
    auto response = session.read_response();
    if (!response) return std::unexpected(classify_imap_error(response.error()));
    // Untagged data is passed over, capabilities included; those set at the end come from the
    // tagged answer alone.
    if (response->kind == ResponseKind::untagged) continue;
    if (response->kind == ResponseKind::continuation) {
      // Decoded as a check and then discarded, so the report in a later request does not reach the
      // caller; the error returned is built from the tagged answer.
      if (!text::is_valid_utf8(response->text) ||
          !base64::decode(text::trim(response->text), base64::Alphabet::standard,
                          base64::Padding::optional)) {
        return std::unexpected(classify_imap_error(
            ClientError{ClientError::Kind::parse, "Unable to parse authentication response", {}}));
      }
      // The first request takes the token. A later one carries the
      // server's error report and gets an empty answer, so the server ends
      // the exchange with its NO and the token goes out only once.
      auto sent = session.send(token_sent ? std::string("\r\n") : initial + "\r\n");
      token_sent = true;
      if (!sent) return std::unexpected(classify_imap_error(sent.error()));
      continue;
    }
    // One command is outstanding, so a different tag means the responses are out of step with what
    // was sent.
    if (response->tag != tag) {
      return std::unexpected(
          classify_imap_error(ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}}));
    }
    if (!text::equals_ignore_ascii_case(response->status, "OK")) {
      return std::unexpected(classify_imap_error(refused_by_server(*response)));
    }
    session.set_login_capabilities(capabilities_of(*response));
    return {};
  }
}

// Takes the route, connects and runs `authenticate`; stores the session.
template <class Authenticate>
std::expected<void, MailError> connect_and_store(ImapSessionPool& pool,
                                                 const AccountConfig& account,
                                                 Authenticate&& authenticate) {
  // One snapshot serves both connecting and storing. If the proxy setting changes during the
  // login, the session is still recorded under the generation of the route it really uses, and a
  // later check can see that it is out of date.
  auto snapshot = mail::current_network_proxy(account.useProxy);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto session = imap_connect(account, *snapshot, pool.options());
  if (!session) return std::unexpected(session.error());
  // On failure the new session is dropped with its connection, before store_session could touch
  // the account's entry in the pool.
  if (auto done = authenticate(*session); !done) return std::unexpected(done.error());
  return store_session(pool, account.id, std::move(*session), snapshot->proxy.has_value(),
                       snapshot->generation);
}

}  // namespace

bool icloud_login_rule_applies(std::string_view imapHost, std::string_view login_name) {
  if (!text::equals_ignore_ascii_case(imapHost, kICloudImapHost)) return false;
  // Split at the first '@'. A name without one is already a bare local part, so the rule does not
  // apply and imap_login tries it once, as it is.
  size_t at = login_name.find('@');
  return at != std::string_view::npos &&
         text::equals_ignore_ascii_case(login_name.substr(at + 1), kICloudMailDomain);
}

std::expected<ImapSession, MailError> imap_connect(const AccountConfig& account,
                                                   const mail::ProxySnapshot& snapshot,
                                                   const ImapClientOptions& options) {
  std::optional<platform::TlsConfig> system;
  platform::TlsError config_error;
  const platform::TlsConfig* config = tls_config(options, system, config_error);
  if (config == nullptr) return std::unexpected(classify_tls_error(std::move(config_error)));

  // Left empty for a direct connection; both routes go through the same call.
  std::optional<platform::ProxyEndpoint> proxy;
  if (snapshot.proxy) proxy = snapshot.proxy->endpoint();
  auto tcp =
      platform::open_proxy_tunnel(proxy, account.imapHost, account.imapPort, options.connect);
  if (!tcp) return std::unexpected(classify_network_error(tcp.error()));
  // Set before any TLS or IMAP byte is exchanged, so the handshake and the greeting are already
  // bounded.
  if (auto set =
          platform::set_socket_timeouts(tcp->socket(), options.io_timeout, options.io_timeout);
      !set) {
    return std::unexpected(classify_network_error(set.error()));
  }
  // Any mode other than startTls gets TLS from the first byte, so neither path returns a session
  // in the clear.
  if (account.imapTls == TlsMode::startTls) {
    return upgrade_with_starttls(std::move(*tcp), *config, account, options);
  }
  return start_implicit_tls(std::move(*tcp), *config, account, options);
}

std::expected<void, MailError> imap_login(ImapSessionPool& pool, const AccountConfig& account,
                                          std::string_view login_name, std::string_view password) {
  return connect_and_store(
      pool, account, [&](ImapSession& session) -> std::expected<void, MailError> {
        if (!icloud_login_rule_applies(account.imapHost, login_name)) {
          auto done = login_once(session, login_name, password);
          if (!done) return std::unexpected(classify_imap_error(done.error()));
          return {};
        }
        // iCloud takes the local part on some accounts and the whole address
        // on others.
        std::string_view local = login_name.substr(0, login_name.find('@'));
        auto first = login_once(session, local, password);
        if (first) return {};
        // A NO refuses the name but leaves the connection open for another LOGIN, so the second
        // try can use the same session. A BAD, a lost connection or an I/O error ends the login
        // here.
        if (first.error().kind != ClientError::Kind::no) {
          return std::unexpected(classify_imap_error(first.error()));
        }
        auto second = login_once(session, login_name, password);
        if (second) return {};
        if (second.error().kind != ClientError::Kind::no) {
          return std::unexpected(classify_imap_error(second.error()));
        }
        // Both forms got a NO. The fixed text replaces the server's, and the auth class is set
        // directly without a word search.
        return std::unexpected(MailError::auth(std::string(kICloudLoginRejected)));
      });
}

std::expected<void, MailError> imap_authenticate_xoauth2(ImapSessionPool& pool,
                                                         const AccountConfig& account,
                                                         std::string_view user,
                                                         std::string_view access_token) {
  // Capturing by reference is enough because connect_and_store calls the step before it returns,
  // while user and access_token are still valid.
  return connect_and_store(pool, account, [&](ImapSession& session) {
    return authenticate_xoauth2(session, user, access_token);
  });
}

}  // namespace kiv::imap
