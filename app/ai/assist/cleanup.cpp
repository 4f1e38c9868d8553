/*
 * Groups a folder's mail by sender for cleanup and marks the chosen senders' messages deleted in
 * the local store. The first command only reads: sender statistics become groups and a summary.
 * The second reads the statistics afresh, so it relies on no result of the first, and walks the
 * senders that were chosen. Protection is applied twice, first by sender and then by message, and
 * what it holds back is counted as skipped.
 */
#include "app/ai/assist/cleanup.h"

#include <algorithm>
#include <set>

#include "app/ai/assist/unsubscribe.h"
#include "base/text.h"
#include "mail-ai/assist/cleanup.h"
#include "mail-ai/classify/label_records.h"
#include "mail-core/store/contacts.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/local_removals.h"

namespace kiv::app {
namespace {

json::Value group_json(const ai::CleanupGroup& g) {
  return {{"key", g.key},
          {"kind", ai::match_kind_json_name(g.kind)},
          {"count", g.count},
          {"bytes", g.bytes},
          {"oldest", g.oldest},
          {"unreadPercent", g.unread_percent},
          {"protected", g.protected_count}};
}

json::Value summary_json(const ai::CleanupSummary& s) {
  // Several keys differ from the field names, for example `movable` goes out as
  // "cleanableMessages" and `text` as "headline".
  return {{"groups", s.groups},
          {"cleanableMessages", s.movable},
          {"protectedMessages", s.protected_count},
          {"cleanableBytes", s.bytes},
          {"headline", s.text}};
}

struct SenderMessage {
  std::string id;
  std::string subject;
};

// Sets only the local deleted flag, in a transaction of its own, and
// records the removal with it: the server still reports the message
// undeleted, and the next flag refresh must not bring it back.
bool mark_deleted(const store::MailStore& store, const std::string& id) {
  auto flags = store::store_get_message_flags(store, id);
  if (!flags || !*flags) return false;
  auto tx = store::Transaction::begin(store, "BEGIN DEFERRED");
  if (!tx) return false;
  // Starts from the stored flags so that only `deleted` changes and the others are written back as
  // they were.
  mail::MessageFlags wanted = **flags;
  wanted.deleted = true;
  if (!store::store_record_local_removal(store, id)) return false;
  if (!store::store_set_message_flags(store, id, wanted)) return false;
  // True only after the commit, so the caller's count covers just the messages whose change was
  // kept.
  return tx->commit().has_value();
}

}  // namespace

namespace commands {

Envelope ai_cleanup_candidates(AppState& state, std::string folderId) {
  // A view into `folderId`, which lives as long as the call. An id of nothing but spaces is
  // refused as empty.
  const std::string_view folder = text::trim(folderId);
  if (folder.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kFolderIdEmpty));
  std::vector<ai::CleanupGroup> groups;
  {
    // The lock covers the statistics and the grouping; the summary and the JSON are built from the
    // local groups after its release.
    auto guard = state.store.lock();
    if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
    auto stats = store::store_sender_stats(**guard, folder);
    if (!stats) return Envelope::failure(AppError("INTERNAL", kStatsFailed));
    groups = state.ai_hooks->build_cleanup_groups(std::move(*stats), ai::kCleanupMinimumCount);
  }
  const ai::CleanupSummary summary = state.ai_hooks->summarize_cleanup_groups(groups);
  json::Value list = json::Value::array();
  for (const ai::CleanupGroup& g : groups) list.push_back(group_json(g));
  return Envelope::success({{"groups", std::move(list)}, {"summary", summary_json(summary)}});
}

Envelope ai_cleanup_execute(AppState& state, std::string folderId,
                            std::vector<std::string> senders) {
  const std::string_view folder = text::trim(folderId);
  if (folder.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kFolderIdEmpty));
  if (senders.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kNoGroupChosen));
  // The limit applies to the list as sent, repeats included; the set below merges them only
  // afterwards.
  if (senders.size() > kMaxCleanupSenders)
    return Envelope::failure(AppError("INVALID_ARGUMENT", kTooManyGroups));
  const std::set<std::string> chosen(senders.begin(), senders.end());

  // Held to the end, so other users of this lock cannot change the store between the statistics
  // and the marking.
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  const store::MailStore& store = **guard;
  auto stats = store::store_sender_stats(store, folder);
  if (!stats) return Envelope::failure(AppError("INTERNAL", kStatsFailed));

  std::uint32_t moved = 0, skipped = 0;
  for (const store::SenderStat& stat : *stats) {
    // The loop runs over the folder's own senders, so a chosen address with no statistics there is
    // ignored. The match is exact, including case.
    if (!chosen.contains(stat.from_addr)) continue;
    const auto [movable, protect] = state.ai_hooks->split_protected_count(stat);
    // With nothing movable, the protected count is added whole and the sender's messages are not
    // read.
    if (movable == 0) {
      skipped += protect;
      continue;
    }
    auto query = store::prepare(
        store,
        "SELECT id, subject FROM messages WHERE folder_id=?1 AND from_addr=?2 AND deleted=0");
    if (!query) continue;
    query->bind_text(1, folder).bind_text(2, stat.from_addr);
    // All rows are collected before any is marked, so the query is not still being stepped while
    // the loop changes the `deleted` flags it filters on.
    auto messages = store::collect_rows(*query, [](store::Statement& r) {
      return SenderMessage{r.text(0), r.optional_text(1).value_or("")};
    });
    if (!messages) continue;
    for (const SenderMessage& m : *messages) {
      // A protected message stays even when its sender's sample is not.
      if (ai::contains_any_keyword(m.subject, stat.from_addr)) {
        ++skipped;
        continue;
      }
      if (mark_deleted(store, m.id)) ++moved;
    }
  }
  return Envelope::success({{"moved", moved}, {"skippedProtected", skipped}});
}

}  // namespace commands
}  // namespace kiv::app
