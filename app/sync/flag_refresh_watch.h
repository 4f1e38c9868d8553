// Keeps a folder's flag refresh mark honest over the store-lock holds of
// one pass. The pass writes under the lock in many holds; between them
// another task may write the folder's flags, which forgets the mark (a
// trigger). So the mark is armed (a value that proves nothing) when the
// refresh starts, checked at the start of each of the pass's holds, put
// back after the pass's own writes forgot it, and set to the server's
// HIGHESTMODSEQ only when no other write came between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mail-core/store/flag_refresh_mark.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app::sync {

class FlagRefreshWatch {
 public:
  // Under the store lock, after the UIDVALIDITY check. `may_skip` is false
  // after a reset of the folder (and for the tests' always-refresh passes).
  // Failures of the mark's table only cost the skip: its statements never
  // end a pass.
  static FlagRefreshWatch begin(const store::MailStore& store, std::string_view folder_id,
                                std::uint32_t uid_validity, std::uint64_t highest_modseq,
                                bool may_skip);

  // The server proved the folder unchanged since the mark's refresh.
  bool skip_refresh() const { return skip_; }
  // Otherwise, when the store still holds what the mark's refresh wrote:
  // the mark's HIGHESTMODSEQ, since which the server's changes are enough
  // (0: refresh in full).
  std::uint64_t changed_since() const { return changed_since_; }

  // At the start of each of the pass's holds: another writer came between
  // (a write the triggers saw, or a message of the folder stored).
  void before_writes(const store::MailStore& store);
  // At the end of each hold with writes of the pass's own.
  void after_writes(const store::MailStore& store);
  // At the folder's last hold, its writes done: the mark proves the
  // server's HIGHESTMODSEQ. False when nothing is remembered.
  bool finish(const store::MailStore& store);

 private:
  std::string folder_id_;
  store::FlagRefreshMark expected_;  // what the table holds while intact
  store::FlagRefreshMark proven_;
  bool intact_ = false;
  bool skip_ = false;
  std::uint64_t changed_since_ = 0;
};

}  // namespace kiv::app::sync
