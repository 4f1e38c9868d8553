/*
 * Moves a journal database that could not be used out of the way, then opens the private store
 * again on the freed name. start_fresh_journal checks under the store's fresh_start lock that
 * there is a problem to solve, hands the file to move_journal_aside and reopens only when the
 * renames went through. The checks and renames go through one directory descriptor, so they keep
 * acting on the same directory even if its path changes meanwhile.
 */
#include "mail-ai/send/journal/journal_recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/unique_fd.h"

namespace kiv::ai {
namespace {

constexpr int kNameAttempts = 100;
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // The stamp is 15 characters, such as 20250131-235959, so it and its terminator fit.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

bool exists_at(int dir_fd, const std::string& name) {
  struct stat info {};
  // A link counts as existing even when its target is gone, since the link itself is examined.
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name under which neither the database nor any companion exists yet.
std::expected<std::string, std::string> free_name(int dir_fd, const std::string& base) {
  // The first try is the plain base, the next ones are base-2 up to base-100.
  for (int n = 1; n <= kNameAttempts; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    bool taken = exists_at(dir_fd, candidate);
    // A stray "-wal" beside a free name would end up next to the moved database as if it were its
    // own, so one existing companion rules the name out.
    for (const char* suffix : kCompanions) taken = taken || exists_at(dir_fd, candidate + suffix);
    if (!taken) return candidate;
  }
  return std::unexpected(base + ": no free name");
}

}  // namespace

std::expected<std::string, std::string> move_journal_aside(
    const std::filesystem::path& dir, std::string_view name,
    std::chrono::system_clock::time_point now) {
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  const std::string from(name);
  auto target = free_name(dir_fd.get(), from + ".damaged-" + utc_stamp(now));
  if (!target) return target;
  const auto rename = [&](const std::string& suffix) -> std::expected<void, std::string> {
    const std::string old_name = from + suffix;
    // NOREPLACE covers the gap between free_name's look and this rename: a file that appeared
    // since then makes the rename fail instead of being overwritten. ENOENT counts as done because
    // a companion need not exist.
    if (::renameat2(dir_fd.get(), old_name.c_str(), dir_fd.get(), (*target + suffix).c_str(),
                    RENAME_NOREPLACE) == 0 ||
        errno == ENOENT) {
      return {};
    }
    return std::unexpected(fmt::format("{}: {}", old_name, std::strerror(errno)));
  };
  if (auto moved = rename(""); !moved) return std::unexpected(std::move(moved.error()));
  for (const char* suffix : kCompanions) {
    if (auto moved = rename(suffix); !moved) return std::unexpected(std::move(moved.error()));
  }
  // The renames last past a crash once the directory is synced.
  (void)::fsync(dir_fd.get());
  return target;
}

std::expected<std::filesystem::path, AiError> start_fresh_journal(AiPrivateStore& store) {
  // Problem and setup are read only after the lock is held, so a second request judges the state
  // the first one left.
  std::lock_guard one_at_a_time(store.fresh_start);
  auto problem = store.trouble.problem();
  auto setup = store.trouble.setup();
  if (store.installation.get() || !problem || !setup) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", kJournalInUse));
  }
  const std::filesystem::path dir = problem->file.parent_path();
  auto moved = move_journal_aside(dir, problem->file.filename().string());
  if (!moved) {
    return std::unexpected(
        ai_error_new("INTERNAL", fmt::format("{}：{}", kJournalNotMoved, moved.error())));
  }
  if (auto opened = open_ai_private_store(store, std::move(*setup)); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return dir / *moved;
}

}  // namespace kiv::ai
