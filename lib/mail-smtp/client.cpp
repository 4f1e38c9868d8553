/*
 * Runs the client side of an SMTP dialogue over a ByteStream: greeting and EHLO, an optional
 * STARTTLS upgrade, sign-in, sending and QUIT. Commands go out through write_command, replies come
 * back through read_reply, which feeds stream bytes to parser_, and expect_positive turns a
 * refusal into an error. The methods share broken_: once it is set, write_raw and read_reply
 * answer with a shutdown error and leave the stream alone. open has to come first, since starttls,
 * authenticate and send_mail decide by the capabilities_ its EHLO fills in.
 */
#include "mail-smtp/client.h"

#include <fmt/format.h>

#include <array>

#include "base/base64.h"
#include "base/text.h"
#include "mail-core/xoauth2.h"
#include "mail-smtp/message_data.h"

namespace kiv::smtp {
namespace {

using Kind = SmtpClientError::Kind;

SmtpClientError error(Kind kind, std::string detail) { return {kind, 0, std::move(detail), false}; }

SmtpClientError from_stream(const StreamError& e) {
  return error(e.timeout ? Kind::timeout : Kind::network, e.text);
}

// Whatever is not permanent counts as transient, so this must be called only for replies that have
// already failed the positive() test.
SmtpClientError reply_error(const Reply& r) {
  return {r.permanent() ? Kind::permanent : Kind::transient, r.code, r.text(), false};
}

// LOGIN prompts as servers word them ("Username:", "User Name", "Password:";
// some end the prompt with a NUL byte).
enum class Prompt { user, password, unknown };

Prompt login_prompt(std::string_view challenge) {
  // The NUL has to go before the trimming and the colon test, which look at the end of the text:
  // "Password:" plus NUL becomes "password:" and then "password". One NUL and one colon are
  // removed at most.
  if (challenge.ends_with('\0')) challenge.remove_suffix(1);
  std::string p = text::ascii_lower(text::trim(challenge));
  if (!p.empty() && p.back() == ':') p.pop_back();
  if (p == "username" || p == "user name") return Prompt::user;
  if (p == "password") return Prompt::password;
  return Prompt::unknown;
}

std::string initial_response(Mechanism m, const Credentials& c) {
  switch (m) {
    case Mechanism::plain:
      // PLAIN is three fields separated by NUL bytes; the first, the identity to act as, is left
      // empty, so the server derives it from the login.
      return base64::encode(std::string(1, '\0') + c.login + std::string(1, '\0') + c.secret);
    case Mechanism::xoauth2:
      return base64::encode(mail::xoauth2_initial_response(c.login, c.secret));
    case Mechanism::login:
      return {};
  }
  return {};
}

}  // namespace

std::string_view mechanism_name(Mechanism m) {
  switch (m) {
    case Mechanism::plain:
      return "PLAIN";
    case Mechanism::login:
      return "LOGIN";
    case Mechanism::xoauth2:
      return "XOAUTH2";
  }
  return "";
}

SmtpClient::SmtpClient(std::unique_ptr<ByteStream> stream, std::string client_name)
    : stream_(std::move(stream)), client_name_(std::move(client_name)) {}

std::unexpected<SmtpClientError> SmtpClient::fail(SmtpClientError e) {
  // A refusal by the server leaves the dialogue in step (QUIT still works);
  // anything else leaves it in an unknown state.
  if (!e.is_reply()) broken_ = true;
  return std::unexpected(std::move(e));
}

std::expected<void, SmtpClientError> SmtpClient::write_raw(std::string_view bytes,
                                                           Deadline deadline) {
  // The shutdown error is returned directly and not through fail(), as there is no new failure to
  // record.
  if (broken_ || !stream_) return std::unexpected(error(Kind::shutdown, {}));
  if (auto ok = stream_->write_all(bytes, deadline); !ok) return fail(from_stream(ok.error()));
  return {};
}

std::expected<void, SmtpClientError> SmtpClient::write_command(std::string_view line,
                                                               Deadline deadline) {
  // The one place command text is written: a line break inside would start
  // a command of someone else's choosing.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return fail(error(Kind::client, "command contains a line break"));
  }
  std::string out(line);
  out += "\r\n";
  return write_raw(out, deadline);
}

std::expected<Reply, SmtpClientError> SmtpClient::read_reply(Deadline deadline) {
  if (broken_ || !stream_) return std::unexpected(error(Kind::shutdown, {}));
  std::array<char, 4096> buf{};
  for (;;) {
    // The parser is asked before the stream, because one read may have brought more than one
    // reply; reading first could wait for bytes that are already here. An empty result means the
    // reply is still incomplete, and the loop reads on.
    auto next = parser_.next();
    if (!next) return fail(error(Kind::response, next.error()));
    if (*next) return std::move(**next);
    auto n = stream_->read_some(buf.data(), buf.size(), deadline);
    if (!n) return fail(from_stream(n.error()));
    if (*n == 0) return fail(error(Kind::connection, "connection closed by the server"));
    parser_.feed(std::string_view(buf.data(), *n));
  }
}

std::expected<Reply, SmtpClientError> SmtpClient::expect_positive(Deadline deadline) {
  auto reply = read_reply(deadline);
  if (!reply) return reply;
  if (!reply->positive()) return fail(reply_error(*reply));
  return reply;
}

std::expected<void, SmtpClientError> SmtpClient::ehlo(Deadline deadline) {
  if (auto ok = write_command("EHLO " + client_name_, deadline); !ok) return ok;
  auto reply = expect_positive(deadline);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 250) return fail(error(Kind::response, "unexpected reply to EHLO"));
  // Set only after a 250, so a refused EHLO leaves the previous set in place.
  capabilities_ = Capabilities(*reply);
  return {};
}

std::expected<void, SmtpClientError> SmtpClient::open(Deadline deadline) {
  auto greeting = expect_positive(deadline);
  if (!greeting) {
    // fail() leaves the connection usable after a refusal by the server, but a refused greeting
    // means that no session was opened, so it is marked broken here whatever the error was.
    broken_ = true;
    return std::unexpected(greeting.error());
  }
  if (greeting->code != 220) return fail(error(Kind::response, "unexpected greeting"));
  return ehlo(deadline);
}

std::expected<void, SmtpClientError> SmtpClient::starttls(const TlsUpgrade& upgrade,
                                                          Deadline deadline) {
  if (!capabilities_.has("STARTTLS")) {
    return fail(error(Kind::client, "STARTTLS is not supported on this server"));
  }
  if (auto ok = write_command("STARTTLS", deadline); !ok) return ok;
  auto reply = expect_positive(deadline);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 220) return fail(error(Kind::response, "unexpected reply to STARTTLS"));
  // Anything that arrived with the 220 was sent before the handshake and
  // would be read as if it came through TLS.
  if (parser_.buffered() != 0) {
    return fail(error(Kind::response, "data received after the STARTTLS reply"));
  }
  // The stream is moved into the upgrade and comes back wrapped; after a failed handshake there is
  // no plain connection to fall back to.
  auto secured = upgrade(std::move(stream_), deadline);
  if (!secured) return fail(error(Kind::tls, secured.error()));
  stream_ = std::move(*secured);
  // Nothing learned before the handshake is kept: capabilities sent in plain text could have been
  // altered on the way, and the server may offer other sign-in mechanisms under TLS. The second
  // EHLO fills them in again.
  parser_ = ReplyParser();
  capabilities_ = Capabilities();
  return ehlo(deadline);
}

std::expected<void, SmtpClientError> SmtpClient::authenticate(std::span<const Mechanism> preferred,
                                                              const Credentials& credentials,
                                                              Deadline deadline) {
  const Mechanism* chosen = nullptr;
  // The caller's order decides, not the server's: with xoauth2 before plain in the list and a
  // server that offers only PLAIN and LOGIN, plain is chosen. There is no second try with another
  // mechanism if the chosen one is refused.
  for (const Mechanism& m : preferred) {
    if (capabilities_.supports_auth(mechanism_name(m))) {
      chosen = &m;
      break;
    }
  }
  if (!chosen) return fail(error(Kind::client, "No compatible authentication mechanism was found"));
  const Mechanism mech = *chosen;
  std::string command = fmt::format("AUTH {}", mechanism_name(mech));
  // LOGIN sends the bare command and gives the login and the secret only when prompted; the other
  // two send everything with the command.
  if (mech != Mechanism::login) command += " " + initial_response(mech, credentials);
  if (auto ok = write_command(command, deadline); !ok) return ok;

  int answered = 0;
  for (;;) {
    auto reply = read_reply(deadline);
    if (!reply) return std::unexpected(reply.error());
    // Only 334 asks for more. Any other reply ends the exchange, as success when positive and
    // otherwise as the server's refusal.
    if (reply->code != 334) {
      if (!reply->positive()) return fail(reply_error(*reply));
      return {};
    }
    const std::string encoded = reply->lines.empty() ? std::string() : reply->lines.front();
    if (text::trim(encoded).empty()) {
      return fail(error(Kind::response, "Could not read auth challenge"));
    }
    auto decoded = base64::decode(text::trim(encoded));
    if (!decoded) return fail(error(Kind::response, decoded.error()));
    if (!text::is_valid_utf8(*decoded)) {
      return fail(error(Kind::response, "challenge is not valid UTF-8"));
    }
    std::string answer;
    switch (mech) {
      case Mechanism::plain:
        return fail(error(Kind::client, "This mechanism does not expect a challenge"));
      case Mechanism::xoauth2:
        // The server's error report: an empty answer lets it finish with
        // its final reply, and the token is not sent twice.
        break;
      case Mechanism::login:
        // The prompt's wording picks the answer, not its position, so a server may ask for the
        // password first. An unknown prompt gets no credential at all.
        switch (login_prompt(*decoded)) {
          case Prompt::user:
            answer = base64::encode(credentials.login);
            break;
          case Prompt::password:
            answer = base64::encode(credentials.secret);
            break;
          case Prompt::unknown:
            return fail(error(Kind::client, "Unrecognized challenge"));
        }
        break;
    }
    if (auto ok = write_command(answer, deadline); !ok) return ok;
    // Stops a server that keeps sending challenges. The check comes after the answer is written
    // and before the next reply is read, so the budget has to be above the two answers LOGIN
    // needs.
    if (++answered >= kChallengeBudget) {
      return fail(error(Kind::response, "Unexpected number of challenges"));
    }
  }
}

std::expected<void, SmtpClientError> SmtpClient::send_mail(std::string_view reverse_path,
                                                           std::span<const std::string> recipients,
                                                           std::string_view message,
                                                           Deadline deadline) {
  // A single non-ASCII address, sender or recipient, makes the whole envelope need SMTPUTF8.
  bool envelope_ascii = text::is_ascii(reverse_path);
  for (const std::string& r : recipients) envelope_ascii = envelope_ascii && text::is_ascii(r);
  std::string mail_from = fmt::format("MAIL FROM:<{}>", reverse_path);
  if (!envelope_ascii) {
    if (!capabilities_.has("SMTPUTF8")) {
      SmtpClientError e = error(
          Kind::client, "Envelope contains non-ascii chars but server does not support SMTPUTF8");
      // Both local refusals happen before a command is written and bypass fail(), so the dialogue
      // is still in step and the connection can be used for another message.
      e.refused_locally = true;
      return std::unexpected(std::move(e));
    }
    mail_from += " SMTPUTF8";
  }
  if (!text::is_ascii(message)) {
    if (!capabilities_.has("8BITMIME")) {
      SmtpClientError e = error(
          Kind::client, "Message contains non-ascii chars but server does not support 8BITMIME");
      e.refused_locally = true;
      return std::unexpected(std::move(e));
    }
    mail_from += " BODY=8BITMIME";
  }
  if (auto ok = write_command(mail_from, deadline); !ok) return ok;
  if (auto r = expect_positive(deadline); !r) return std::unexpected(r.error());
  // The first refused recipient ends the send before DATA, so the message goes to all recipients
  // or to none. An address with a line break is stopped in write_command, which also marks the
  // connection broken.
  for (const std::string& rcpt : recipients) {
    if (auto ok = write_command(fmt::format("RCPT TO:<{}>", rcpt), deadline); !ok) return ok;
    if (auto r = expect_positive(deadline); !r) return std::unexpected(r.error());
  }
  if (auto ok = write_command("DATA", deadline); !ok) return ok;
  auto go = expect_positive(deadline);
  if (!go) return std::unexpected(go.error());
  if (go->code != 354) return fail(error(Kind::response, "unexpected reply to DATA"));
  const std::string data = encode_data(message);
  // Everything but the final "." line, then that line: only once the whole
  // terminator is out may the server have taken the message.
  const std::size_t dot_line = data.size() - 3;
  if (auto ok = write_raw(std::string_view(data).substr(0, dot_line), deadline); !ok) return ok;
  // Set before the write, because a write that fails or times out may still have put the line on
  // the wire. From here on, an error that is not a server reply leaves open whether the message
  // was accepted, and sending it again could deliver it twice.
  data_terminator_sent_ = true;
  if (auto ok = write_raw(std::string_view(data).substr(dot_line), deadline); !ok) return ok;
  auto done = expect_positive(deadline);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, SmtpClientError> SmtpClient::noop(Deadline deadline) {
  if (auto ok = write_command("NOOP", deadline); !ok) return ok;
  if (auto r = expect_positive(deadline); !r) return std::unexpected(r.error());
  return {};
}

void SmtpClient::quit(Deadline deadline) {
  if (broken_ || !stream_) return;
  // The reply is read but ignored, since nothing depends on it any more. Marking the client broken
  // afterwards makes a second quit return at once.
  if (write_command("QUIT", deadline)) (void)read_reply(deadline);
  broken_ = true;
}

}  // namespace kiv::smtp
