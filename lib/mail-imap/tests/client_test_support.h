// Shared pieces of the IMAP client tests: waiting for a Task from a test
// thread and a small operation to run inside the frame.
#pragma once

#include <future>
#include <string>

#include "mail-imap/backend.h"
#include "mail-imap/classify.h"
#include "platform/async_runtime.h"

namespace kiv::imap::testing {

inline AccountConfig imap_account(std::string id, std::string host, uint16_t port, TlsMode mode,
                                  bool use_proxy = false) {
  AccountConfig account;
  account.id = std::move(id);
  account.email = "alice@example.test";
  account.imapHost = std::move(host);
  account.imapPort = port;
  account.imapTls = mode;
  account.useProxy = use_proxy;
  return account;
}

template <class T>
platform::Task<void> deliver(platform::Task<T> task, std::promise<T>* out) {
  auto value = co_await std::move(task);
  out->set_value(std::move(value));
}

template <class T>
T await_task(platform::AsyncRuntime& rt, platform::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  rt.spawn(deliver(std::move(task), &promise));
  return future.get();
}

// Runs `command` (e.g. "NOOP") in the frame; gives the tag it used.
inline std::expected<std::string, mail::MailError> run_command(ImapSession& session,
                                                               const std::string& command) {
  std::string tag = session.next_tag();
  auto built = CommandBuilder(tag, command).finish();
  if (!built) return std::unexpected(classify_imap_error(ClientError::from_imap(built.error())));
  auto done = session.run(*built);
  if (!done) return std::unexpected(classify_imap_error(done.error()));
  return tag;
}

inline platform::Task<std::expected<std::string, mail::MailError>> frame_command(
    ImapBackend& backend, std::string account_id, std::string command) {
  auto body = [command = std::move(command)](ImapSession& session) {
    return run_command(session, command);
  };
  auto task = backend.run_operation<std::string>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace kiv::imap::testing
