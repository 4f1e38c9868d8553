// The incremental sync pass against Dovecot: after a first pass, N generated
// messages of about 20 KB (text, HTML, CJK, an attachment) are put into the
// inbox (untimed), then one pass stores them all with their full-text rows.
// Reports messages/s, MB/s, the fetch/parse/store split and the longest
// store-lock hold; as baselines, the same range fetched alone and the same
// messages parsed on one thread.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/accounts/secrets.h"
#include "app/app_state.h"
#include "app/sync/engine.h"
#include "app/sync/message_store.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-imap/session_pool.h"
#include "platform/tls_stream.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

template <class T>
T wait(platform::AsyncRuntime& runtime, platform::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto deliver = [](platform::Task<T> t,
                    std::shared_ptr<std::promise<T>> p) -> platform::Task<void> {
    T value = co_await std::move(t);
    p->set_value(std::move(value));
  };
  runtime.spawn(deliver(std::move(task), done));
  return future.get();
}

std::string generated_message(int n) {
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

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string user = "alice@example.test";
  kiv::testing::DovecotOptions options;
  options.users = {{user, "alice-secret"}};
  options.lifetime = std::chrono::seconds(1800);
  auto dovecot = kiv::testing::DovecotServer::start(options);
  if (!dovecot) {
    std::fprintf(stderr, "dovecot: %s\n", dovecot.error().c_str());
    return 1;
  }
  auto dir = kiv::testing::TempDir::create("kiv-sync-bench");
  platform::AsyncRuntime runtime;
  auto store = store::open_and_migrate_store(dir->path().string());
  app::AccountServices services;
  auto blocking = std::make_shared<app::RuntimeBlockingExecutor>(runtime);
  const auto vault_root = dir->path() / "vault";
  services.secrets = std::make_shared<keyring::SecretStore>(
      "com.zembrik.mail", *blocking,
      [vault_root]()
          -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
        return std::make_unique<keyring::CredentialVault>(
            vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
      });
  services.blocking = blocking;
  imap::ImapClientOptions imap_options;
  imap_options.tls = *platform::TlsConfig::with_trust_anchors(dovecot->ca_file());
  services.imap = std::make_shared<imap::ImapBackend>(
      imap::create_imap_session_pool(std::move(imap_options)), runtime);
  auto state = std::make_unique<app::AppState>(std::move(*store), std::move(services));

  mail::AccountConfig account;
  account.id = "bench";
  account.email = user;
  account.imapHost = "127.0.0.1";
  account.imapPort = dovecot->tls_port();
  account.smtpHost = "127.0.0.1";
  account.smtpPort = 1;
  {
    auto guard = state->store.lock();
    (void)store::store_upsert_account(**guard, account);
    keyring::CredentialVault vault(vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
    (void)vault.set("com.zembrik.mail", account.id, "alice-secret");
  }
  (void)dovecot->append(user, "INBOX", {{generated_message(0), {}, ""}});
  auto first = wait(runtime, app::sync::sync_pass("bench", *state, {}));
  if (!first) {
    std::fprintf(stderr, "first pass: %s\n", mail::format_mail_error(first.error()).c_str());
    return 1;
  }

  // Seeding, untimed: straight into the Maildir, then indexed by Dovecot.
  const auto fresh = dovecot->dir() / "mail" / user / "Maildir" / "new";
  passwd* owner = getpwnam("dovecot");
  std::uint64_t seeded_bytes = 0;
  for (int n = 1; n <= count; ++n) {
    const auto path = fresh / ("1700000000." + std::to_string(n) + ".bench");
    std::string message = generated_message(n);
    seeded_bytes += message.size();
    std::ofstream(path, std::ios::binary) << message;
    if (owner) (void)chown(path.c_str(), owner->pw_uid, owner->pw_gid);
  }
  (void)dovecot->doveadm({"mailbox", "status", "-u", user, "messages", "INBOX"});

  app::sync::PassTimings timings;
  app::sync::PassTuning tuning;
  tuning.timings = &timings;
  const auto started = Clock::now();
  auto pass = wait(runtime, app::sync::sync_pass("bench", *state, {}, tuning));
  const auto elapsed = Clock::now() - started;
  if (!pass) {
    std::fprintf(stderr, "pass: %s\n", mail::format_mail_error(pass.error()).c_str());
    return 1;
  }

  // Baselines: the same range fetched alone, and parsed on one thread.
  mail::FolderInfo inbox;
  inbox.id = "bench:INBOX";
  inbox.path = "INBOX";
  const auto fetch_started = Clock::now();
  auto again = wait(runtime, state->imap->fetch_messages("bench", inbox, 2, count + 1));
  const auto fetch_alone = Clock::now() - fetch_started;
  std::chrono::nanoseconds one_thread{0};
  if (again) {
    const auto parse_started = Clock::now();
    for (auto& m : *again)
      (void)app::sync::prepare_fetched_message("bench", "bench:INBOX", std::move(m));
    one_thread = Clock::now() - parse_started;
  }

  const double total = seconds(elapsed);
  const double mb = static_cast<double>(timings.fetched_bytes) / 1e6;
  std::printf("messages stored: %u of %d (seeded %.1f MB)\n", pass->new_messages, count,
              static_cast<double>(seeded_bytes) / 1e6);
  std::printf("incremental pass: %.2f s, %.0f messages/s, %.1f MB/s\n", total,
              pass->new_messages / total, mb / total);
  std::printf(
      "split: fetch %.2f s, parse %.2f s (%u threads), store %.2f s; longest store-lock "
      "hold %.3f s\n",
      seconds(timings.fetch), seconds(timings.parse), std::thread::hardware_concurrency(),
      seconds(timings.store), seconds(timings.longest_store_hold));
  std::printf(
      "baselines: fetch alone %.2f s (pass/fetch %.2f); one-thread parse %.2f s "
      "(speed-up %.1fx)\n",
      seconds(fetch_alone), total / seconds(fetch_alone), seconds(one_thread),
      seconds(one_thread) / seconds(timings.parse));
  state.reset();
  runtime.shutdown();
  return 0;
}
