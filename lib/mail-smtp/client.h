// The SMTP dialogue over a ByteStream: greeting and EHLO, STARTTLS,
// AUTH PLAIN / LOGIN / XOAUTH2 with a budget of continuation answers, one
// mail transaction, NOOP and QUIT. Every command goes through one writer;
// after any failure the session is broken and refuses further commands.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-smtp/client_error.h"
#include "mail-smtp/reply.h"
#include "mail-smtp/transport.h"

namespace kiv::smtp {

enum class Mechanism : std::uint8_t { plain, login, xoauth2 };

std::string_view mechanism_name(Mechanism m);

struct Credentials {
  std::string login;
  std::string secret;
};

inline constexpr int kChallengeBudget = 10;

// The address literal we greet with: no host name is looked up or revealed.
inline constexpr std::string_view kClientName = "[127.0.0.1]";

class SmtpClient {
 public:
  explicit SmtpClient(std::unique_ptr<ByteStream> stream,
                      std::string client_name = std::string(kClientName));

  // Greeting, then EHLO.
  std::expected<void, SmtpClientError> open(Deadline deadline);
  // Requires the STARTTLS extension; after the upgrade EHLO is sent again
  // and its extensions replace the first ones.
  std::expected<void, SmtpClientError> starttls(const TlsUpgrade& upgrade, Deadline deadline);
  // Uses the first of `preferred` that the server advertises; a rejection
  // is final.
  std::expected<void, SmtpClientError> authenticate(std::span<const Mechanism> preferred,
                                                    const Credentials& credentials,
                                                    Deadline deadline);
  // MAIL FROM (with SMTPUTF8 / BODY=8BITMIME when needed), RCPT TO for
  // each recipient, DATA, the message and the end-of-data line.
  std::expected<void, SmtpClientError> send_mail(std::string_view reverse_path,
                                                 std::span<const std::string> recipients,
                                                 std::string_view message, Deadline deadline);
  std::expected<void, SmtpClientError> noop(Deadline deadline);
  // Sends QUIT and waits for the reply; errors are not interesting here.
  void quit(Deadline deadline);

  const Capabilities& capabilities() const { return capabilities_; }
  bool broken() const { return broken_; }
  // The end-of-data line went out: the server may have the message.
  bool data_terminator_sent() const { return data_terminator_sent_; }

 private:
  std::expected<void, SmtpClientError> write_command(std::string_view line, Deadline deadline);
  std::expected<void, SmtpClientError> write_raw(std::string_view bytes, Deadline deadline);
  std::expected<Reply, SmtpClientError> read_reply(Deadline deadline);
  // Reads a reply and turns a 4xx or 5xx into the reply error.
  std::expected<Reply, SmtpClientError> expect_positive(Deadline deadline);
  std::expected<void, SmtpClientError> ehlo(Deadline deadline);
  std::unexpected<SmtpClientError> fail(SmtpClientError error);

  std::unique_ptr<ByteStream> stream_;
  std::string client_name_;
  ReplyParser parser_;
  Capabilities capabilities_;
  bool broken_ = false;
  bool data_terminator_sent_ = false;
};

}  // namespace kiv::smtp
