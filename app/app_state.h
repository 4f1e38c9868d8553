// The application state the setup hook registers: the store connection and
// the handles commands share. Members join as their subsystems are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/change_floor.h"
#include "app/flag_locks.h"
#include "app/secrets.h"
#include "app/sleeper.h"
#include "app/store_lock.h"
#include "app/token_cache.h"
#include "kiv-core-keyring/secret_store.h"
#include "mail-ai/ai_hooks.h"
#include "mail-core/store/mail_store.h"
#include "mail-imap/backend.h"
#include "mail-smtp/mail_sender.h"

namespace kiv::app {

// The AI back end's readers of accounts and consent (center/ai_account_source.h),
// above this state: the state only holds it.
class AiAccountSource;

// What `build_app_state` makes beside the store; a state built by hand
// (tests of commands that need none of these) may leave them empty.
struct AccountServices {
  std::shared_ptr<keyring::BlockingExecutor> blocking;  // serves `secrets`
  std::shared_ptr<keyring::SecretStore> secrets;
  std::shared_ptr<BlockingSecretStore> blocking_secrets;
  std::shared_ptr<imap::ImapBackend> imap;
  std::shared_ptr<const AiAccountSource> ai_accounts;
  // The send port: SMTP (through the proxy in force, as IMAP) or the
  // Gmail API as the account requires.
  std::shared_ptr<smtp::MailSender> mail_sender;
};

struct AppState {
  explicit AppState(store::MailStore main_store, AccountServices services = {})
      : blocking(std::move(services.blocking)),
        secrets(std::move(services.secrets)),
        blocking_secrets(std::move(services.blocking_secrets)),
        imap(std::move(services.imap)),
        store(std::move(main_store)),
        ai_accounts(std::move(services.ai_accounts)),
        mail_sender(std::move(services.mail_sender)) {}

  std::shared_ptr<keyring::BlockingExecutor> blocking;
  // The asynchronous secret port (service: the application identifier).
  std::shared_ptr<keyring::SecretStore> secrets;
  // The same entries, synchronously, for the AI back end.
  std::shared_ptr<BlockingSecretStore> blocking_secrets;
  // The IMAP client over the application's one session pool.
  std::shared_ptr<imap::ImapBackend> imap;
  // The main store connection behind the store lock.
  StoreLock store;
  // OAuth access tokens (mail and Google AI) behind the "token lock".
  AccessTokenCache access_token_cache;
  // Raised by one after every successful account add, update,
  // reauthentication and delete; a sync copies it when it starts.
  std::atomic<std::uint64_t> account_generation{0};
  // The AI back end's readers of accounts and consent.
  std::shared_ptr<const AiAccountSource> ai_accounts;
  std::shared_ptr<smtp::MailSender> mail_sender;
  // The pause between the sync pass's looks for a sent copy; test tools
  // make it instant.
  sync::Sleeper sent_archive_sleeper = sync::runtime_sleeper();
  // How long a background task's IDLE wait may last; test tools shorten it.
  imap::IdleLimits background_idle_limits;
  // How a background task spaces runs that changes keep asking for.
  sync::ChangeFloor background_change_floor;
  // One asynchronous lock per account around all its flag work.
  sync::FlagLockTable flag_locks;
  // The AI back end's interface; the base operations until it is built.
  std::shared_ptr<ai::AiHooks> ai_hooks = std::make_shared<ai::AiHooks>();
};

}  // namespace kiv::app
