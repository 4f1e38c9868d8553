#include "app/sync/flag_refresh_watch.h"

namespace kiv::app::sync {

FlagRefreshWatch FlagRefreshWatch::begin(const store::MailStore& store, std::string_view folder_id,
                                         std::uint32_t uid_validity, std::uint64_t highest_modseq,
                                         bool may_skip) {
  FlagRefreshWatch watch;
  watch.folder_id_ = std::string(folder_id);
  watch.proven_ = {uid_validity, highest_modseq};
  auto held = store::read_flag_refresh_mark(store, folder_id);
  if (!held) return watch;
  if (highest_modseq == 0 || uid_validity == 0) {
    // Nothing to prove with: a mark of earlier answers must not outlive them.
    if (*held) (void)store::forget_flag_refresh_mark(store, folder_id);
    return watch;
  }
  auto rowid = store::folder_highest_rowid(store, folder_id);
  if (!rowid) return watch;
  watch.proven_.covered_rowid = *rowid;
  watch.skip_ = may_skip && *held && **held == watch.proven_;
  if (watch.skip_) {
    // Still valid: left as it is, so a pass that changes nothing writes nothing.
    watch.expected_ = watch.proven_;
    watch.intact_ = true;
    return watch;
  }
  watch.expected_ = {uid_validity, 0, *rowid};
  watch.intact_ = bool(store::write_flag_refresh_mark(store, folder_id, watch.expected_));
  return watch;
}

void FlagRefreshWatch::before_writes(const store::MailStore& store, bool rowids) {
  if (!intact_) return;
  auto held = store::read_flag_refresh_mark(store, folder_id_);
  intact_ = held && *held && **held == expected_;
  if (intact_ && rowids) {
    auto rowid = store::folder_highest_rowid(store, folder_id_);
    intact_ = rowid && *rowid == expected_.covered_rowid;
  }
}

void FlagRefreshWatch::after_writes(const store::MailStore& store, bool rowids) {
  if (!intact_) return;
  if (rowids) {
    auto rowid = store::folder_highest_rowid(store, folder_id_);
    if (!rowid) {
      intact_ = false;
      return;
    }
    expected_.covered_rowid = *rowid;
    proven_.covered_rowid = *rowid;
  }
  auto held = store::read_flag_refresh_mark(store, folder_id_);
  if (held && *held && **held == expected_) return;
  intact_ = bool(store::write_flag_refresh_mark(store, folder_id_, expected_));
}

bool FlagRefreshWatch::finish(const store::MailStore& store) {
  before_writes(store, true);
  if (!intact_) return false;
  if (expected_ == proven_) return true;
  if (!store::write_flag_refresh_mark(store, folder_id_, proven_)) return false;
  expected_ = proven_;
  return true;
}

}  // namespace kiv::app::sync
