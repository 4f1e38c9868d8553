// Search reads: ranked full-text hits, the structured search over summary
// columns and attachments, and the stored embedding vectors of one model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

struct FtsHit {
  std::string message_id;
  double score = 0;  // bm25: lower is better

  bool operator==(const FtsHit&) const = default;
};

// Up to `limit` hits (clamped to 1..200), best first. The expression is
// bound as given; FTS5's refusal of it is a storage error.
Result<std::vector<FtsHit>> store_fts_search(const MailStore& store, std::string_view match,
                                             std::uint32_t limit);

enum class AttachmentKind : std::uint8_t { pdf, image, word, excel, archive };

struct MessageSearchFilter {
  std::vector<std::string> terms{};          // subject, preview, sender name or address
  std::vector<std::string> from_terms{};     // sender name or address
  std::vector<std::string> text_terms{};     // subject or preview
  std::vector<std::string> recipients{};     // recipient addresses (`to_addr`)
  std::vector<std::string> subject_terms{};  // subject
  std::vector<AttachmentKind> attachment_kinds{};
  std::vector<std::string> filename_terms{};
  bool has_attachments = false;
};

// Every entry adds one LIKE condition; a term matches only its own text
// ("%" and "_" in it are escaped); all must hold. Covers every folder and, without an
// account, every account; UID descending; limit clamped to 1..200. When the
// word bound (search_bound.h) leaves a term few candidates, only those are
// read (the bounded statement below), else the messages are walked newest
// first; the page is the same either way.
Result<std::vector<mail::MessageEnvelope>> store_search_messages(
    const MailStore& store, const MessageSearchFilter& filter,
    const std::optional<std::string>& account_id, std::uint32_t limit);

// The statement text and parameters the filter makes (the parameters are
// numbered by position, from 1).
struct SearchStatement {
  std::string sql;
  std::vector<std::string> params;
};
SearchStatement build_message_search(const MessageSearchFilter& filter,
                                     const std::optional<std::string>& account_id,
                                     std::uint32_t limit);

// One term's bound: trigram-table lookups (a table and its MATCH text)
// whose rows, with the queued messages, name every message the term's LIKE
// condition can match, and perhaps a few more.
struct SearchBound {
  struct Lookup {
    std::string_view table;  // kSearchBoundText or kSearchBoundPeople
    std::string match;

    bool operator==(const Lookup&) const = default;
  };
  std::vector<Lookup> lookups;

  bool operator==(const SearchBound&) const = default;
};

// A bound for each of the filter's text terms of three characters or more,
// looked up in the term's own columns (recipients have none).
std::vector<SearchBound> build_search_bounds(const MessageSearchFilter& filter);

// build_message_search's conditions over the messages a bound names and the
// queued ones, sorted as the walk gives them (equal UIDs: by folder within
// one account, else newest row first); the bound's texts are the last
// parameters.
SearchStatement build_bounded_message_search(const MessageSearchFilter& filter,
                                             const std::optional<std::string>& account_id,
                                             std::uint32_t limit, const SearchBound& bound);

struct StoredVector {
  std::string message_pk;
  std::string model;
  std::uint32_t dim = 0;
  std::vector<float> values;

  bool operator==(const StoredVector&) const = default;
};

// Up to `limit` rows (clamped to 1..200000) of the model's vectors; rows
// whose size does not match 4 x dim, or whose dim is outside 1..8192, are
// skipped (and count against the limit).
Result<std::vector<StoredVector>> store_load_vectors(const MailStore& store, std::string_view model,
                                                     std::uint32_t limit);

}  // namespace kiv::store
