// Counts the syncs SQLite asks of its files: a VFS over the default one,
// made the default while the counter lives, so that the connections opened
// meanwhile read and write through it. Every call goes on to the default
// VFS and its files unchanged.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace kiv::ai::testing {

// Registers itself as SQLite's default VFS and wraps each file that VFS opens, so that xSync calls
// can be counted on their way to the real file. The constructor copies the base VFS and replaces
// the entries that forward; open() builds a File whose method table is kMethods, and those
// callbacks find the real file behind ours. The sync callback reaches the counter through the
// owner that open() stored. Connections opened meanwhile keep pointers to vfs_ and the owner, so
// they must be closed before the counter is destroyed.
class SyncCounter {
 public:
  SyncCounter() : base_(sqlite3_vfs_find(nullptr)) {
    // The copy keeps the base's limits, version and function pointers for the entries not replaced
    // below.
    vfs_ = *base_;
    vfs_.zName = "kiv-sync-counter";
    // SQLite allocates szOsFile bytes for each file it opens, so the size must cover our header
    // and the base's own file object.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    // A directory sync asked for through dir happens inside the base's xDelete and does not raise
    // syncs_.
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int dir) {
      return base(v)->xDelete(base(v), name, dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return base(v)->xAccess(base(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return base(v)->xFullPathname(base(v), name, n, out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() { sqlite3_vfs_unregister(&vfs_); }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int syncs() const { return syncs_.load(); }

 private:
  // Ours first, the default VFS's file right behind it.
  struct File {
    // Must stay the first member: SQLite hands back a sqlite3_file*, which is cast to File*.
    sqlite3_file self;
    SyncCounter* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static sqlite3_vfs* base(sqlite3_vfs* v) { return static_cast<SyncCounter*>(v->pAppData)->base_; }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
  static const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    // SQLite calls xClose after a failed open if pMethods is set. Ours is therefore set only when
    // the base set its own, and a close is forwarded just when there is a real file to close.
    file->self.pMethods = nullptr;
    file->owner = static_cast<SyncCounter*>(v->pAppData);
    const int rc = base(v)->xOpen(base(v), name, file->real(), flags, out);
    if (file->real()->pMethods) file->self.pMethods = &kMethods;
    return rc;
  }

  static const sqlite3_io_methods kMethods;

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_{};
  // Atomic because connections on different threads may sync at once.
  std::atomic<int> syncs_{0};
};

// Positional, so the entries must keep the order of the fields in sqlite3_io_methods.
inline const sqlite3_io_methods SyncCounter::kMethods = {
    3,
    [](sqlite3_file* f) { return methods(f)->xClose(real(f)); },
    [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
      return methods(f)->xRead(real(f), p, n, at);
    },
    [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
      return methods(f)->xWrite(real(f), p, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) {
      // Counted before the call is forwarded, so a sync that fails counts too. Databases, journals
      // and WAL files all add to the same number.
      ++reinterpret_cast<File*>(f)->owner->syncs_;
      return methods(f)->xSync(real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(real(f), size); },
    [](sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); },
    [](sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); },
    [](sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return methods(f)->xShmMap(real(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return methods(f)->xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return methods(f)->xFetch(real(f), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return methods(f)->xUnfetch(real(f), at, p); },
};

}  // namespace kiv::ai::testing
