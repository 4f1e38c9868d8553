// Copies the write-ahead log into the database on a thread of its own, so a
// long run of commits on the writing connection never waits for a
// checkpoint's copying and its two waits for the disk. The checkpoints are
// SQLite's passive ones on a connection of their own: they never block the
// writer or a reader, and they sync the log before and the database after
// copying, as the writer's own checkpoints do.
//
// Owner: whoever runs the long writes (the sync pass of one folder); the
// thread is the object's own and is joined by `stop` or the destructor,
// which wait for a checkpoint under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mail-core/store/mail_store.h"

struct sqlite3;

namespace kiv::store {

class WalCheckpointer {
 public:
  // A checkpoint is asked for once the log holds `pages` pages.
  static constexpr std::int64_t kDefaultPages = 16384;

  // Opens the store file at `path` (a URI allowed) read-write, never
  // creating it; the error when it cannot be opened.
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::string& path,
                                                        std::int64_t pages = kDefaultPages);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  std::int64_t pages() const { return pages_; }
  // Asks for a checkpoint and returns at once; asks made while one runs
  // make one more after it.
  void request();
  // Waits for a checkpoint under way and joins the thread; later requests
  // do nothing.
  void stop();
  // Checkpoints finished so far (each copied what the log held when it
  // began, as far as no reader still needed it).
  std::uint64_t finished() const;

 private:
  WalCheckpointer(sqlite3* db, std::int64_t pages);
  void run();

  sqlite3* db_;  // used on the thread alone, closed when it ends
  const std::int64_t pages_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t finished_ = 0;
  std::thread thread_;
};

// While it lives, the writing connection leaves its checkpoints to
// `checkpointer`: a commit that leaves the log at the checkpointer's pages
// or more asks it for one, and only a log four times as long (the
// checkpointer cannot keep up, or a reader holds it back) is checkpointed
// by the commit itself, so the log stays bounded. Without a checkpointer,
// commits checkpoint themselves from `pages` pages on. The connection's
// automatic checkpoint setting is back afterwards.
class ScopedCheckpoints {
 public:
  ScopedCheckpoints(const MailStore& store, WalCheckpointer* checkpointer,
                    std::int64_t pages = WalCheckpointer::kDefaultPages);
  ~ScopedCheckpoints();
  ScopedCheckpoints(const ScopedCheckpoints&) = delete;
  ScopedCheckpoints& operator=(const ScopedCheckpoints&) = delete;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  const MailStore& store_;
  WalCheckpointer* checkpointer_;
  std::int64_t pages_;
  std::int64_t restore_ = -1;
};

}  // namespace kiv::store
