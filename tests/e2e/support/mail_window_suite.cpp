/*
 * Starts mail servers for one user, seeds the inbox, and opens the window with an account that
 * points at them. start_mail_servers comes first: it fills servers_, user_ and bundle_, from which
 * the later steps take the account's hosts, ports and password and the window's certificate file.
 * open_mailbox then chains opening, adding the account and waiting for the rows, and stops at the
 * first step that fails.
 */
#include "tests/e2e/support/mail_window_suite.h"

#include <chrono>
#include <utility>

#include "tests/e2e/support/page_helpers.h"

namespace kiv::e2e {

std::string text_mail(const TextMail& mail) {
  std::string out = "From: " + mail.from + "\r\nTo: " + mail.to + "\r\nSubject: " + mail.subject +
                    "\r\nDate: " + mail.date + "\r\n";
  // Each extra header gets its line ending here, so an entry comes without one; an entry of
  // "X-Test: 1" becomes one header line.
  for (const auto& line : mail.headers) out += line + "\r\n";
  return out + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + mail.body;
}

::testing::AssertionResult MailWindowSuite::start_mail_servers(
    const testing::MailUser& user, const std::vector<std::string>& inbox) {
  testing::MailServersOptions options;
  options.lifetime = window_lifetime_;
  auto servers = testing::start_mail_servers({user}, options);
  if (!servers) return ::testing::AssertionFailure() << servers.error();
  // Kept before the seeding, so the servers stay owned by the suite even when the append below
  // fails.
  servers_ = std::move(*servers);
  user_ = user;
  // Written before the window opens, because open_mail_window hands this path to the program in
  // SSL_CERT_FILE.
  bundle_ = write_ca_bundle(servers_->ca.ca_file);
  std::vector<testing::SeedMessage> seeds;
  for (const auto& bytes : inbox)
    seeds.push_back(testing::SeedMessage{.bytes = bytes, .flags = {}, .internal_date = {}});
  // An empty inbox is a valid start and needs no append.
  if (seeds.empty()) return ::testing::AssertionSuccess();
  auto appended = servers_->imap.append(user.name, "INBOX", seeds);
  if (!appended) return ::testing::AssertionFailure() << appended.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailWindowSuite::start_mail_peers(const testing::MailUser& user,
                                                             const std::string& inbox_message) {
  if (auto started = start_mail_servers(user, {inbox_message}); !started) return started;
  return start_account_fake();
}

void MailWindowSuite::stop_mail_peers() {
  center_.reset();
  servers_.reset();
}

::testing::AssertionResult MailWindowSuite::open_mail_window(
    const std::string& binary, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"SSL_CERT_FILE=" + bundle_.string()};
  env.insert(env.end(), extra.begin(), extra.end());
  return open(window_env(env), binary);
}

// Dereferences servers_, so the servers must be running. The values are given by position and must
// keep the order of FirstAccount's fields.
WindowSuite::FirstAccount MailWindowSuite::mail_account(const std::string& display_name) const {
  return {display_name,
          user_.name,
          user_.password,
          servers_->imap.host(),
          servers_->imap.tls_port(),
          servers_->smtp.host(),
          servers_->smtp.tls_port()};
}

::testing::AssertionResult MailWindowSuite::add_mail_account(const std::string& display_name) {
  return add_first_imap_account(mail_account(display_name));
}

::testing::AssertionResult MailWindowSuite::open_mailbox(const std::string& binary,
                                                         const std::string& display_name,
                                                         const std::vector<std::string>& rows,
                                                         const std::vector<std::string>& extra) {
  using namespace std::chrono_literals;
  if (auto opened = open_mail_window(binary, extra); !opened) return opened;
  if (auto added = add_mail_account(display_name); !added) return added;
  std::string all = "return true";
  // Builds one condition over all rows: for "A" and "B" the script is return true &&
  // !!rowWith("A") && !!rowWith("B"); and with no rows it is just return true;. Quoting keeps a
  // quote mark or backslash in a subject from breaking the script.
  for (const auto& row : rows) all += " && !!rowWith(" + quoted(row) + ")";
  if (!wait_page(all + ";", 90s))
    return ::testing::AssertionFailure() << "the mailbox did not fill\n" << body_text();
  return ::testing::AssertionSuccess();
}

}  // namespace kiv::e2e
