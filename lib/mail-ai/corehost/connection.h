// One running core process and the host's end of its pipes. Each model
// operation starts its own core, talks to it through one connection and
// ends it with the operation; a connection is never reused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/corehost/frame_reader.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/corehost/unsent_exchanges.h"
#include "platform/unique_fd.h"

namespace kiv::ai {

// The child. Its pidfd stays open as long as the record lives, so a kill
// through it never reaches another process, even after the child is reaped.
struct CoreProcess {
  pid_t pid = -1;
  platform::UniqueFd pidfd;
  std::mutex mutex;      // held for the grace period and the reaping
  bool reaped = false;   // guarded by `mutex`
  int wait_status = -1;  // guarded by `mutex`; as waitpid writes it, once reaped
  std::chrono::milliseconds exit_grace{1000};
};

struct GuardedText {
  std::mutex mutex;
  std::optional<std::string> value;
};

struct CoreConnection {
  std::optional<Scope> scope;
  std::string operation;
  std::shared_ptr<ExecutionJournal> journal;
  std::shared_ptr<GuardedText> session_id = std::make_shared<GuardedText>();
  std::shared_ptr<CoreProcess> process;
  std::shared_ptr<const CoreHostConfig> host_config;
  CancelledFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  // The managed access token last obtained for this core.
  std::shared_ptr<GuardedText> transport_slot = std::make_shared<GuardedText>();
  // Filled by the transport workers, read when the product call has ended.
  std::shared_ptr<UnsentExchanges> unsent = std::make_shared<UnsentExchanges>();
  std::mutex writer_mutex;
  platform::UniqueFd writer;  // the core's standard input; empty once closed
  std::mutex reader_mutex;
  platform::UniqueFd reader_fd;  // the core's standard output
  FrameReader reader;
  std::atomic<std::uint64_t> next_id{1};

  CoreConnection();
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;
  // Runs `release_core_connection`.
  ~CoreConnection();
};

using CoreConnectionPtr = std::unique_ptr<CoreConnection>;

// Package checks, the sealed copy, the start with "--stdio" and the
// initialize handshake. Errors are English texts for the log only.
std::expected<CoreConnectionPtr, std::string> spawn_core(CoreHostConfig config);

// "shutdown", end of input, grace period, release.
void shutdown_core(CoreConnectionPtr connection);

// Waits up to one second for the process to end by itself, kills it
// otherwise, and reaps it.
void stop_core_process(CoreProcess& process);

// Closes the core's input and stops the process; idempotent.
void release_core_connection(CoreConnection& connection);

// The start-up probe: package checks and handshake, then shutdown.
std::expected<void, std::string> probe_core(CoreHostConfig config);

}  // namespace kiv::ai
