// What the two sync benches share: the generated mail, mbsync as the peer
// (its config, the wait for a settled Maildir, one timed run) and small
// figure helpers.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mail-core/account_config.h"
#include "tests/support/servers/dovecot_server.h"

namespace kiv::bench {

// A message of about 20 KB: text, HTML, CJK and an attachment.
inline std::string generated_message(int n) {
  std::string text, html;
  for (int i = 0; i < 40; ++i) {
    text += "Paragraph " + std::to_string(i) + " of report " + std::to_string(n) +
            ": quarterly figures, 项目进度更新与预算审核 shipping schedule.\r\n";
    html += "<p style=\"margin:0\">Paragraph " + std::to_string(i) +
            " <b>项目进度</b> update for <a href=\"https://example.test/" + std::to_string(n) +
            "\">the report</a> with details.</p>\r\n";
  }
  std::string attachment;
  for (int i = 0; i < 80; ++i)
    attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xt\r\n";
  return "From: Bench <bench" + std::to_string(n) +
         "@example.test>\r\nTo: alice@example.test\r\n"
         "Subject: =?UTF-8?B?5ZGo5oql?= report " +
         std::to_string(n) + "\r\nMessage-ID: <bench" + std::to_string(n) +
         "@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
         "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
         "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text + "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + html +
         "</body></html>\r\n--inner--\r\n--outer\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"report-" +
         std::to_string(n) +
         ".pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         attachment + "--outer--\r\n";
}

// Messages 1..count straight into the user's Maildir (untimed, no IMAP
// client involved), then indexed by Dovecot; the bytes written.
inline std::uint64_t seed_inbox(const testing::DovecotServer& dovecot, const std::string& user,
                                int count) {
  const auto fresh = dovecot.dir() / "mail" / user / "Maildir" / "new";
  passwd* owner = getpwnam("dovecot");
  std::uint64_t seeded_bytes = 0;
  for (int n = 1; n <= count; ++n) {
    std::string message = generated_message(n);
    // The sizes in the name, as a delivery by Dovecot writes them (the
    // lines already end in CRLF): otherwise its first answer of the sizes
    // reads every file, which only the side that asks first would pay.
    const std::string size = std::to_string(message.size());
    const auto path =
        fresh / ("1700000000." + std::to_string(n) + ".bench,S=" + size + ",W=" + size);
    seeded_bytes += message.size();
    std::ofstream(path, std::ios::binary) << message;
    if (owner) (void)chown(path.c_str(), owner->pw_uid, owner->pw_gid);
  }
  (void)dovecot.doveadm({"mailbox", "status", "-u", user, "messages", "INBOX"});
  return seeded_bytes;
}

// The benches' account on the loopback Dovecot (no SMTP is used).
inline mail::AccountConfig bench_account(const std::string& user, std::uint16_t imap_port) {
  mail::AccountConfig account;
  account.id = "bench";
  account.displayName = "Bench";
  account.email = user;
  account.imapHost = "127.0.0.1";
  account.imapPort = imap_port;
  account.smtpHost = "127.0.0.1";
  account.smtpPort = 1;
  return account;
}

inline double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The inbox of the Maildir that the mbsync config written into `dir` syncs.
inline std::filesystem::path mbsync_inbox(const std::filesystem::path& dir) {
  return dir / "mbsync-maildir" / "INBOX";
}

// A config for mbsync: the bench's inbox into a Maildir of its own, over
// TLS as the pass is (by the name the test certificate carries), trusting
// the test CA alone as the pass does: the system's store would add reading
// some 150 roots to every run's start. Without `fsync`, mbsync writes as
// the kiv side's unsynced commits do.
inline std::filesystem::path write_mbsync_config(const std::filesystem::path& dir,
                                                 std::uint16_t port,
                                                 const std::filesystem::path& ca,
                                                 const std::string& user, const std::string& pass,
                                                 bool fsync = true) {
  const auto local = mbsync_inbox(dir).parent_path();
  std::filesystem::create_directories(local);
  const auto rc = dir / "mbsyncrc";
  std::ofstream(rc) << (fsync ? "" : "FSync no\n\n") << "IMAPAccount bench\nHost localhost\nPort "
                    << port << "\nUser " << user << "\nPass " << pass
                    << "\nSSLType IMAPS\nSystemCertificates no\nCertificateFile " << ca.string()
                    << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath "
                    << local.string() << "/\nInbox " << mbsync_inbox(dir).string()
                    << "\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\n"
                       "Create Near\nSyncState *\n";
  return rc;
}

// mbsync sleeps a whole second when its Maildir's new/ or cur/ changed in
// the current second (a delivery in that second could be missed by the
// scan). Its untimed first sync and its flag runs write there just before a
// timed run, so that run would time the sleep; a user's resync comes long
// after the last one. Waits, bounded, until that second is over.
inline void wait_for_settled_maildir(const std::filesystem::path& rc) {
  const auto inbox = mbsync_inbox(rc.parent_path());
  for (int tries = 0; tries < 300; ++tries) {
    std::time_t newest = 0;
    for (const char* sub : {"new", "cur"}) {
      struct stat st {};
      if (stat((inbox / sub).c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
    }
    if (std::time(nullptr) > newest) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One mbsync run of the channel; its wall time, or a negative value.
inline double run_mbsync(const std::filesystem::path& rc) {
  const std::string command = "mbsync -q -c " + shell_quote(rc.string()) + " bench";
  wait_for_settled_maildir(rc);
  const auto started = std::chrono::steady_clock::now();
  const int rc_code = std::system(command.c_str());
  const double took = seconds(std::chrono::steady_clock::now() - started);
  return rc_code == 0 ? took : -1;
}

}  // namespace kiv::bench
