/*
 * Brings up the CA, then the IMAP server, then the SMTP server, and returns the first error;
 * servers already up at that point are locals and are destroyed on the way out.
 */
#include "tests/support/servers/mail_servers.h"

namespace kiv::testing {

std::expected<std::unique_ptr<MailServers>, std::string> start_mail_servers(
    std::vector<MailUser> users, MailServersOptions options) {
  auto ca = OwnedTestCa::create(options.ca_prefix, options.subject_alt_names);
  if (!ca) return std::unexpected("test CA: " + ca.error());
  DovecotOptions imap;
  // Copied rather than moved, since the SMTP options below may still need the same list.
  imap.users = users;
  imap.special_use_mailboxes = options.special_use_mailboxes;
  imap.ca = *ca;
  imap.lifetime = options.lifetime;
  auto dovecot = DovecotServer::start(std::move(imap));
  if (!dovecot) return std::unexpected(dovecot.error());
  SmtpOptions smtp;
  // A list that is set but empty still replaces the IMAP users; only an unset one falls back to
  // them.
  smtp.users = options.smtp_users ? std::move(*options.smtp_users) : std::move(users);
  smtp.ca = *ca;
  smtp.lifetime = options.lifetime;
  smtp.reject_recipients = std::move(options.reject_recipients);
  auto aiosmtpd = SmtpServer::start(std::move(smtp));
  if (!aiosmtpd) return std::unexpected(aiosmtpd.error());
  return std::unique_ptr<MailServers>(
      new MailServers{std::move(*ca), std::move(*dovecot), std::move(*aiosmtpd)});
}

}  // namespace kiv::testing
