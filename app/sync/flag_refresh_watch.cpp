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
  auto top = store::highest_message_rowid(store);
  if (!top) return watch;
  watch.proven_.covered_rowid = *top;
  if (may_skip && *held && (*held)->uid_validity == uid_validity && (*held)->highest_modseq != 0 &&
      (*held)->covered_rowid <= *top) {
    auto stored = store::folder_stored_since(store, folder_id, (*held)->covered_rowid);
    if (stored && !*stored) {
      // The store holds what the mark's refresh wrote: unchanged on the
      // server too, nothing to do; else only what changed since.
      watch.skip_ = (*held)->highest_modseq == highest_modseq;
      if (!watch.skip_) watch.changed_since_ = (*held)->highest_modseq;
    }
  }
  if (watch.skip_) {
    // Still valid. Brought up to the rows other folders got since, so the
    // next pass's range stays short; a pass that stored nothing writes
    // nothing.
    watch.expected_ = watch.proven_;
    watch.intact_ = **held == watch.proven_ ||
                    bool(store::write_flag_refresh_mark(store, folder_id, watch.expected_));
    return watch;
  }
  watch.expected_ = {uid_validity, 0, *top};
  watch.intact_ = bool(store::write_flag_refresh_mark(store, folder_id, watch.expected_));
  return watch;
}

void FlagRefreshWatch::before_writes(const store::MailStore& store) {
  if (!intact_) return;
  auto held = store::read_flag_refresh_mark(store, folder_id_);
  intact_ = held && *held && **held == expected_;
  if (!intact_) return;
  // Another writer stored a message of the folder.
  auto stored = store::folder_stored_since(store, folder_id_, expected_.covered_rowid);
  intact_ = stored && !*stored;
}

void FlagRefreshWatch::after_writes(const store::MailStore& store) {
  if (!intact_) return;
  // The folder's rows above the mark are this hold's own (checked at its
  // start); the highest rowid now also stays at or below the one left when
  // the hold deleted at the top.
  auto top = store::highest_message_rowid(store);
  if (!top) {
    intact_ = false;
    return;
  }
  expected_.covered_rowid = proven_.covered_rowid = *top;
  auto held = store::read_flag_refresh_mark(store, folder_id_);
  if (held && *held && **held == expected_) return;
  intact_ = bool(store::write_flag_refresh_mark(store, folder_id_, expected_));
}

bool FlagRefreshWatch::finish(const store::MailStore& store) {
  before_writes(store);
  if (!intact_) return false;
  if (expected_ == proven_) return true;
  if (!store::write_flag_refresh_mark(store, folder_id_, proven_)) return false;
  expected_ = proven_;
  return true;
}

}  // namespace kiv::app::sync
