/*
 * Serves two kinds of query. Full-text search turns the words into a match expression and gets
 * scored ids, whose envelopes are loaded in a second step; structured search parses operators into
 * a filter and gets envelopes directly. The shared routines turn every failure into an empty list,
 * so the commands built on them always succeed. Only ai_search checks its limit and reports a
 * store that cannot be locked.
 */
#include "app/ai/search/search.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "mail-core/content/fts_terms.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

constexpr std::uint32_t kDefaultLimit = 50;
constexpr std::uint32_t kMaxLimit = 200;

// Out-of-range limits are pulled in, not refused: 0 becomes 1 and 500 becomes 200.
std::uint32_t bound_limit(std::uint32_t limit) {
  return std::clamp<std::uint32_t>(limit, 1, kMaxLimit);
}

struct KindOperator {
  std::string_view word;
  store::AttachmentKind kind;
};
// Compared with the whole lower-cased token, so "has:pdfs" matches nothing here and ends up as a
// plain term. Several words may share one kind.
constexpr std::array<KindOperator, 9> kKindOperators = {{
    {"has:pdf", store::AttachmentKind::pdf},
    {"has:img", store::AttachmentKind::image},
    {"has:image", store::AttachmentKind::image},
    {"has:doc", store::AttachmentKind::word},
    {"has:word", store::AttachmentKind::word},
    {"has:xls", store::AttachmentKind::excel},
    {"has:excel", store::AttachmentKind::excel},
    {"has:zip", store::AttachmentKind::archive},
    {"has:archive", store::AttachmentKind::archive},
}};

// Strips every quote at either end, paired or not, and leaves inner ones alone.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Splits at tab, LF and space outside double quotes; the quotes stay in the
// token.
std::vector<std::string_view> split_query_tokens(std::string_view query) {
  // The tokens are views into the query and must not outlive it. For example, subject:"weekly
  // report" has:pdf gives two tokens, since the space inside the quotes does not split. An
  // unclosed quote makes the rest of the query one token.
  std::vector<std::string_view> tokens;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      // The test drops the empty tokens that runs of blanks would otherwise produce.
      if (i > start) tokens.push_back(query.substr(start, i - start));
      start = i + 1;
    }
  }
  if (query.size() > start) tokens.push_back(query.substr(start));
  return tokens;
}

// Which list a value operator fills.
std::vector<std::string>* value_list(store::MessageSearchFilter& filter, std::string_view lower,
                                     std::size_t& prefix) {
  struct Rule {
    std::string_view prefix;
    // A pointer to member lets one static table serve whichever filter is passed in.
    std::vector<std::string> store::MessageSearchFilter::*list;
  };
  static constexpr std::array<Rule, 4> kRules = {{
      {"from:", &store::MessageSearchFilter::from_terms},
      {"to:", &store::MessageSearchFilter::recipients},
      {"subject:", &store::MessageSearchFilter::subject_terms},
      {"file:", &store::MessageSearchFilter::filename_terms},
  }};
  for (const auto& rule : kRules) {
    // The prefix length is written only on a match; otherwise the result is null and the caller's
    // value stays as it was.
    if (lower.starts_with(rule.prefix)) {
      prefix = rule.prefix.size();
      return &(filter.*rule.list);
    }
  }
  return nullptr;
}

}  // namespace

std::vector<ai::RankedHit> keyword_search_messages(AppState& state, std::string_view query,
                                                   std::uint32_t limit) {
  auto match = mail::build_fts_match_query(query);
  // A query that yields no match expression returns before the store is locked.
  if (!match) return {};
  auto store = state.store.lock();
  if (!store) return {};
  auto rows = store::store_fts_search(**store, *match, bound_limit(limit));
  if (!rows) return {};
  std::vector<ai::RankedHit> hits;
  hits.reserve(rows->size());
  for (auto& row : *rows) {
    // The size is read before the push, so ranks start at 1 and follow the store's order.
    hits.push_back({std::move(row.message_id), row.score,
                    static_cast<std::uint32_t>(hits.size() + 1), ai::HitSource::keyword});
  }
  return hits;
}

std::vector<mail::MessageEnvelope> load_search_envelopes(AppState& state,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto store = state.store.lock();
  if (!store) return {};
  auto envelopes = store::store_get_envelopes_by_ids(**store, ids);
  if (!envelopes) return {};
  return std::move(*envelopes);
}

store::MessageSearchFilter parse_structured_query(std::string_view query) {
  store::MessageSearchFilter filter;
  for (std::string_view token : split_query_tokens(query)) {
    std::string lower = mail::text::unicode_lower(token);
    std::size_t prefix = 0;
    if (auto* list = value_list(filter, lower, prefix)) {
      // The value is cut from the lower-cased copy because the prefix was matched there, and
      // lower-casing may change byte lengths. So From:"Weekly Report" stores "weekly report".
      // Blanks are trimmed before the quotes, so blanks inside the quotes survive.
      std::string_view value = trim_quotes(text::trim(std::string_view(lower).substr(prefix)));
      if (!value.empty()) list->emplace_back(value);
      // An operator with no value, such as a bare "from:", is dropped and does not turn into a
      // search word.
      continue;
    }
    auto kind = std::ranges::find(kKindOperators, std::string_view(lower), &KindOperator::word);
    if (kind != kKindOperators.end()) {
      filter.attachment_kinds.push_back(kind->kind);
    } else if (lower == "has:attachment") {
      filter.has_attachments = true;
    } else {
      // Plain words come from the original token and so keep their case, unlike operator values.
      filter.terms.emplace_back(trim_quotes(token));
    }
  }
  return filter;
}

std::vector<mail::MessageEnvelope> search_attachments(AppState& state, std::string_view query,
                                                      std::uint32_t limit) {
  store::MessageSearchFilter filter = parse_structured_query(query);
  auto store = state.store.lock();
  if (!store) return {};
  auto found = store::store_search_messages(**store, filter, std::nullopt, bound_limit(limit));
  if (!found) return {};
  return std::move(*found);
}

json::Value envelopes_to_json(const std::vector<mail::MessageEnvelope>& envelopes) {
  json::Value list = json::Value::array();
  for (const auto& e : envelopes) list.push_back(mail::message_envelope_to_json(e));
  return list;
}

namespace commands {

Envelope ai_search(AppState& state, std::string query, std::optional<std::uint32_t> limit) {
  std::uint32_t effective = limit.value_or(kDefaultLimit);
  // Unlike the routines above, this command refuses a limit of 0 or 201 instead of bounding it.
  if (effective < 1 || effective > kMaxLimit) {
    return Envelope::failure(AppError("INVALID_ARGUMENT", kSearchLimitMessage));
  }
  auto match = mail::build_fts_match_query(query);
  if (!match) return Envelope::success(json::Value::array());
  // One lock for both statements, so the ids and envelopes agree.
  auto store = lock_store_for_command(state.store);
  if (!store) return Envelope::failure(std::move(store.error()));
  std::vector<std::string> ids;
  // Only a failed lock is reported; a failed search or envelope query leaves the list empty and
  // the reply a success.
  if (auto rows = store::store_fts_search(**store, *match, effective)) {
    for (auto& row : *rows) ids.push_back(std::move(row.message_id));
  }
  std::vector<mail::MessageEnvelope> envelopes;
  if (!ids.empty()) {
    if (auto found = store::store_get_envelopes_by_ids(**store, ids)) envelopes = std::move(*found);
  }
  return Envelope::success(envelopes_to_json(envelopes));
}

Envelope ai_search_envelopes(AppState& state, std::vector<std::string> ids) {
  return Envelope::success(envelopes_to_json(load_search_envelopes(state, ids)));
}

Envelope ai_attachment_search(AppState& state, std::string query,
                              std::optional<std::uint32_t> limit) {
  return Envelope::success(
      envelopes_to_json(search_attachments(state, query, limit.value_or(kDefaultLimit))));
}

}  // namespace commands
}  // namespace kiv::app
