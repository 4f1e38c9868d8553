// The structured search's word bound: trigram tables over the searched
// summary columns, from which a search takes the few messages its rarest
// term can match. Storing mail writes nothing for it: a message stored since
// the last refresh is pending by its rowid, above the refresh's high-water
// mark, and triggers queue the ids of searched-column updates and deletes.
// The tables are brought up to date later, in short batches, off the write
// path. A search reads the bound's rows together with every pending one, so
// its page never depends on how far the indexing got.
#pragma once

#include <cstdint>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

inline constexpr std::string_view kSearchBoundText = "search_bound_text";
inline constexpr std::string_view kSearchBoundPeople = "search_bound_people";

// The refresh's high-water rowid as an SQL expression: every message above
// it is pending. A store whose mark row went missing has every message
// pending, never none.
inline constexpr std::string_view kSearchBoundMark =
    "coalesce((SELECT covered_rowid FROM search_bound_mark), 0)";

// Makes the tables, the queue, the mark and the triggers when the store has
// none yet, with every stored message pending (no tokenising here: that is
// the refresh's work). A bound whose inserts were queued by a trigger loses
// the trigger and keeps its queue. Also removes an earlier build's bound,
// whose triggers tokenised on every write. Safe to run at every open.
Result<void> ensure_search_bound(const MailStore& store);

struct SearchBoundRefresh {
  std::uint32_t indexed = 0;  // queue entries taken off in this batch
  bool more = false;          // entries are still queued
};

// One batch: takes up to `max_rows` pending entries off in one transaction
// (the queue first, then the messages above the mark, raising it), indexing
// each message's current texts (or dropping a deleted message's).
Result<SearchBoundRefresh> store_refresh_search_bound(const MailStore& store,
                                                      std::uint32_t max_rows);

// One bounded step of merging the segments the batches wrote: about
// `pages` pages of each table, in one transaction. Run between batches.
Result<void> store_merge_search_bound(const MailStore& store, std::uint32_t pages);

// Drops the bound's rows and queue entries of messages no longer stored,
// inside the caller's transaction: after removing an account, nothing of
// its mail stays behind waiting for the next refresh.
Result<void> forget_removed_in_search_bound(const MailStore& store);

// Pending entries (the queue's and the messages above the mark), counted up
// to `cap` + 1.
Result<std::int64_t> count_search_bound_pending(const MailStore& store, std::int64_t cap);

}  // namespace kiv::store
