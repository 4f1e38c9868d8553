/*
 * Gives the AI back end's operations their base answers. Operations that would need a model, a
 * host, a journal or an account service mostly return a fixed error code and text, while ranking,
 * rank fusion, idle selection, rule-only classification and the settings state do their work here.
 * Settings enter through an import or a setter, are held in separately locked members, and leave
 * as copies. A changed review list runs the cancellation callback while the configuration lock is
 * still held, so what that callback calls matters.
 */
#include "mail-ai/ai_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>

#include "mail-ai/assist/snapshot.h"
#include "mail-ai/classify/batch.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {
namespace {

// Applied after sorting, so the cap drops the weakest fused hits and not the latest ones.
constexpr std::size_t kMaxFusedHits = 100;
constexpr std::string_view kBaseSignInFirst = "请先登录 KIV 账号";

// 0 for vectors of different lengths or with no length of their own.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Widening one factor first makes the product and the running sum double, so large float
    // components do not overflow and long vectors lose less precision.
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // Guards the division against a zero norm. A NaN component passes this test, because NaN <= 0 is
  // false, and yields a NaN result that the caller has to filter. Example: {1, 0} against {1, 1}
  // has dot 1 and squared lengths 1 and 2, so the result is 1 / sqrt(2), about 0.707.
  if (aa <= 0 || bb <= 0) return 0;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

// Best first; equal (or incomparable) scores in byte order of the id.
void sort_by_score(std::vector<RankedHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RankedHit& x, const RankedHit& y) {
    if (x.score > y.score) return true;
    if (y.score > x.score) return false;
    return x.message_id < y.message_id;
  });
}

// Ranks are positions, so this has to run after the sort; both callers push hits with rank 0 as a
// placeholder until then. Indexes 0, 1, 2 become ranks 1, 2, 3.
void number_ranks(std::vector<RankedHit>& hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].rank = static_cast<std::uint32_t>(i + 1);
}

}  // namespace

std::string_view hit_source_name(HitSource source) {
  switch (source) {
    case HitSource::keyword:
      return "keyword";
    case HitSource::semantic:
      return "semantic";
    case HitSource::both:
      return "both";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can still warn when a new enumerator is left out.
  return "keyword";
}

std::expected<void, AiError> AiHooks::set_provider_secret(ModelSlot, std::string_view,
                                                          std::string_view) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<ConnectionTestResult, AiError> AiHooks::test_ai_connection(ModelSlot,
                                                                         mail::SlotConfig) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<ThreadSummary, AiError> AiHooks::summarize_thread_hook(std::string,
                                                                     const AiMessageSource&) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<std::shared_ptr<MailboxExecution>, AiError> AiHooks::open_mailbox_execution(
    std::string_view) {
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<DailyDigest, AiError> AiHooks::build_daily_digest_hook(std::vector<DigestItem>,
                                                                     std::uint32_t) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<std::vector<VectorCandidate>, AiError> AiHooks::embed_texts_hook(
    std::vector<std::pair<std::string, std::string>>) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

// The query is taken by value so that the coroutine frame owns it; a reference could outlive the
// caller's string across a suspension.
platform::Task<QueryVector> AiHooks::semantic_search_hook(std::string query) {
  (void)query;
  co_return std::unexpected(ai_error_new(kAiNotAvailable, "语义检索不可用"));
}

std::expected<void, AiError> AiHooks::open_ai_private_store(PrivateStoreSetup) {
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<std::filesystem::path, AiError> AiHooks::start_fresh_journal() {
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

platform::Task<std::expected<LoginStart, AiError>> AiHooks::start_account_login() {
  co_return std::unexpected(ai_error_new(kAiNotAvailable, "账号服务不可用"));
}

platform::Task<std::expected<void, AiError>> AiHooks::sign_out_account() {
  // Succeeds instead of refusing: with nobody signed in, the state the caller asks for already
  // holds.
  co_return std::expected<void, AiError>();
}

platform::Task<std::expected<AccountProfile, AiError>> AiHooks::get_account_profile() {
  // Asks for a sign-in rather than reporting a missing feature, so callers see the same code as
  // for a session that has to be renewed.
  co_return std::unexpected(ai_error_new("NEEDS_REAUTH", "请重新登录"));
}

platform::Task<std::expected<void, AiError>> AiHooks::learn_session_user_id() {
  co_return std::expected<void, AiError>{};
}

// Without a private store nobody has a principal: the operations answer as
// an unopened store does.
std::expected<json::Value, AiError> AiHooks::list_execution_facts(std::string_view account_id) {
  ExecutionRuntime none(nullptr, nullptr);
  // The ai:: qualifier is required: inside the member, the unqualified name finds the member
  // itself and hides the namespace function that takes a runtime.
  return ai::list_execution_facts(none, account_id);
}

std::expected<bool, AiError> AiHooks::cancel_ai_operation(std::string_view operation_id) {
  ExecutionRuntime none(nullptr, nullptr);
  return ai::cancel_ai_operation(none, operation_id);
}

platform::Task<std::expected<json::Value, AiError>> AiHooks::reconcile_ai_execution(
    std::string reference) {
  (void)reference;
  co_return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<std::vector<DraftView>, AiError> AiHooks::list_pending_ai_drafts() {
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<bool, AiError> AiHooks::discard_pending_ai_draft(std::string_view id) {
  (void)id;
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<SendDecision, AiError> AiHooks::decide_ai_send(SendRequest request) {
  (void)request;
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<std::string, AiError> AiHooks::check_ai_send(const SendRequest& request) {
  (void)request;
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<BoundDispatch, AiError> AiHooks::dispatch_ai_send(const SendRequest& request) {
  (void)request;
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<void, AiError> AiHooks::journal_ai_delivery(const BoundDispatch& dispatch,
                                                          DeliveryOutcome outcome) {
  (void)dispatch;
  (void)outcome;
  // Answers with the send scope error and not AI_HOST, as check_send_scope does;
  // validate_send_scope, which works from a reference instead of a dispatch, answers AI_HOST.
  return std::unexpected(send_scope_error("no sends bound"));
}

std::expected<void, AiError> AiHooks::check_send_scope(const BoundDispatch& dispatch) {
  (void)dispatch;
  return std::unexpected(send_scope_error("no sends bound"));
}

std::expected<void, AiError> AiHooks::validate_send_scope(std::string_view reference,
                                                          DeliveryOutcome outcome) {
  (void)reference;
  (void)outcome;
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

platform::Task<std::expected<TranslationPreference, AiError>> AiHooks::translation_preference_hook(
    std::optional<bool> desired) {
  // Tests whether a value is present, not what it is: a request to switch translation off (false)
  // is a change too and is refused like one to switch it on.
  if (desired) co_return std::unexpected(ai_error_new("NEEDS_REAUTH", kBaseSignInFirst));
  co_return TranslationPreference{};
}

platform::Task<std::expected<TextResult, AiError>> AiHooks::transform_text_hook(
    TextRequest request) {
  (void)request;
  co_return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

platform::Task<std::expected<TextResult, AiError>> AiHooks::transform_text_hook2(
    std::string mailbox_id, TextRequest request) {
  (void)mailbox_id;
  (void)request;
  co_return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<PhishReply, AiError> AiHooks::review_phishing(std::optional<std::string>, std::string,
                                                            std::string) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<std::vector<store::Commitment>, AiError> AiHooks::extract_message_commitments(
    std::string, std::vector<CommitmentMessage>, Scope) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

std::expected<std::vector<store::Commitment>, AiError> AiHooks::extract_message_commitments2(
    std::string, std::vector<CommitmentMessage>) {
  return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
}

platform::Task<std::expected<ManagedStatus, AiError>> AiHooks::get_managed_status() {
  co_return std::unexpected(ai_error_new(kAiNotAvailable, "托管 AI 服务不可用"));
}

platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>>
AiHooks::get_voice_disclosures() {
  // The three voice operations share this code and text, so a caller can treat a refusal from any
  // of them alike.
  co_return std::unexpected(ai_error_new("VOICE_UNAVAILABLE", "Voice transcription unavailable"));
}

platform::Task<std::expected<std::string, AiError>> AiHooks::finish_voice_capture(std::string) {
  co_return std::unexpected(ai_error_new("VOICE_UNAVAILABLE", "Voice transcription unavailable"));
}

platform::Task<std::expected<void, AiError>> AiHooks::start_voice_capture(
    std::string id, std::vector<std::string> reviews) {
  (void)id;
  (void)reviews;
  co_return std::unexpected(ai_error_new("VOICE_UNAVAILABLE", "Voice transcription unavailable"));
}

std::vector<RankedHit> AiHooks::rank_semantic_hits(std::vector<float> query,
                                                   std::vector<VectorCandidate> candidates,
                                                   std::uint32_t limit) {
  std::vector<RankedHit> hits;
  // Without a query vector nothing can be compared, so the answer is empty, even though the limit
  // is otherwise raised to at least 1.
  if (query.empty()) return hits;
  for (auto& c : candidates) {
    double similarity = cosine(query, c.values);
    // Candidates whose vector length differs from the query's come back as 0 and drop out here, so
    // vectors of another dimension are skipped without an error.
    if (!(similarity > 0)) continue;  // NaN too
    hits.push_back({std::move(c.message_id), similarity, 0, HitSource::semantic});
  }
  sort_by_score(hits);
  // The inner max turns a limit of 0 into 1, and the outer min keeps resize from growing the list
  // with blank hits. With 5 hits, limit 0 keeps 1, limit 3 keeps 3 and limit 20 keeps 5.
  hits.resize(std::min<std::size_t>(hits.size(), std::max<std::uint32_t>(limit, 1)));
  number_ranks(hits);
  return hits;
}

// Works in two passes per list: first reduce the list to one best rank per id, then add each id's
// share to the fused score. Example with k = 60: an id ranked 1 in `a` and 3 in `b` scores 1/61 +
// 1/63, about 0.0323, and beats an id ranked 1 in one list only, about 0.0164.
std::vector<RankedHit> AiHooks::semantic_search_default(std::vector<RankedHit> a,
                                                        std::vector<RankedHit> b, double k) {
  // Zero, negative, NaN and infinite values fall back to 1. That keeps rank + k positive, and an
  // infinite k would make every share 0 and lose the order.
  if (!std::isfinite(k) || !(k > 0)) k = 1.0;
  std::vector<RankedHit> fused;
  std::unordered_map<std::string, std::size_t> position;
  // Iterates over pointers so that the ids can be moved out of the by-value parameters instead of
  // copying both lists.
  for (auto* list : {&a, &b}) {
    // The best rank of each id within this list, in first-seen order.
    std::vector<std::pair<std::string, std::uint32_t>> best;
    // Starts empty for each list, whereas `position` lasts across both: a repeat within one list
    // must not add a second share, but a hit in the other list must.
    std::unordered_map<std::string, std::size_t> seen;
    for (auto& hit : *list) {
      // Rank 0, the default of an unnumbered hit, counts as rank 1.
      std::uint32_t rank = std::max<std::uint32_t>(hit.rank, 1);
      // The map copies the id as its key, which is why the string can still be moved afterwards.
      // The size passed in is the index the new element is about to get, so the push must follow
      // at once.
      auto [it, fresh] = seen.try_emplace(hit.message_id, best.size());
      if (fresh) {
        best.emplace_back(std::move(hit.message_id), rank);
      } else {
        // A repeated id keeps its better rank: ranks 4 and then 2 count as 2, once.
        best[it->second].second = std::min(best[it->second].second, rank);
      }
    }
    for (auto& [id, rank] : best) {
      double share = 1.0 / (static_cast<double>(rank) + k);
      auto [it, fresh] = position.try_emplace(id, fused.size());
      if (fresh) {
        fused.push_back({std::move(id), share, 0, HitSource::keyword});
      } else {
        fused[it->second].score += share;
      }
    }
  }
  sort_by_score(fused);
  fused.resize(std::min(fused.size(), kMaxFusedHits));
  number_ranks(fused);
  return fused;
}

std::vector<IdleSelection> select_idle_entries(std::vector<IdleEntry> entries, std::int64_t now) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kIdleDays = 3;
  std::vector<IdleSelection> selected;
  for (IdleEntry& e : entries) {
    // Differences beyond 64 bits (only from absurd clocks) saturate.
    std::int64_t elapsed = 0;
    // The builtin returns true when the exact difference does not fit, and the wrapped value it
    // leaves in `elapsed` is then replaced.
    if (__builtin_sub_overflow(now, e.last_activity, &elapsed)) {
      elapsed = now < e.last_activity ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
    }
    // Division truncates, so only whole days count: 259199 seconds give 2 days and are skipped,
    // 259200 give 3 and are selected. An activity time in the future gives zero or negative days
    // and is skipped as well.
    const std::int64_t days = elapsed / kDay;
    if (days < kIdleDays) continue;
    // The saturated difference is about 1.07e14 days, far beyond 32 bits, so the value is capped
    // before the narrowing cast.
    const auto clamped = static_cast<std::int32_t>(
        std::min<std::int64_t>(days, std::numeric_limits<std::int32_t>::max()));
    selected.push_back(
        {std::move(e.first), std::move(e.second), std::move(e.third), clamped, e.count});
  }
  return selected;
}

// Returns a copy made under the lock, so the caller's configuration does not change when a later
// set replaces the value.
std::expected<mail::AiConfig, AiError> ModelConfigCell::get() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(ai_error_new("INTERNAL", kConfigStateBroken));
  return value_;
}

std::expected<mail::AiConfig, AiError> ModelConfigCell::set(
    mail::AiConfig config, const std::function<void()>& on_reviews_changed) {
  // Runs before the lock is taken: an invalid configuration is refused as INVALID_ARGUMENT even on
  // a poisoned cell, and neither the stored value nor running operations are touched.
  if (auto valid = mail::validate_ai_config(config); !valid) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", valid.error()));
  }
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(ai_error_new("INTERNAL", kConfigStateBroken));
  // The callback runs before the new value is stored and with the mutex held. The mutex is not
  // recursive, so the callback must not call get, set or poison on this cell. If it throws, the
  // old configuration stays in force.
  if (value_.cloudDataReviews != config.cloudDataReviews && on_reviews_changed) {
    on_reviews_changed();
  }
  value_ = config;
  return config;
}

// One way: no method of this class clears the flag, so every later get, and every set that passes
// validation, answers INTERNAL.
void ModelConfigCell::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

std::expected<mail::AiConfig, AiError> AiHooks::set_ai_config(mail::AiConfig config) {
  // The call is virtual, so an overriding back end's cancellation runs. It runs inside the cell's
  // lock, so an override must not read the configuration through get_ai_config.
  return model_config_.set(std::move(config), [this] { cancel_all_ai_operations(); });
}

// Each member is applied on its own under its own lock, so one that is refused does not hold back
// the others, and a concurrent reader can see a partly imported state.
void AiHooks::load_hook_settings_state(const AiSettingsRecord& record) {
  if (record.modelConfig) {
    // Withdrawn consent stops work here too: an import that changes the
    // review list cancels as a set does. An invalid or unreachable
    // configuration is ignored.
    (void)model_config_.set(*record.modelConfig, [this] { cancel_all_ai_operations(); });
  }
  if (record.autonomy) {
    // A stored value that does not read, or a broken lock, keeps the
    // running config.
    if (auto stored = read_autonomy_config(*record.autonomy)) {
      (void)autonomy_.set(std::move(*stored));
    }
  }
  if (record.notifyStrictness) notify_strictness_.restore(*record.notifyStrictness);
  // A glossary that is present but empty replaces the current one with nothing; only an absent one
  // leaves it alone.
  if (record.glossary) set_glossary(*record.glossary);
  // An absent cursor keeps the present one, so an import cannot clear it; set_rebuild_cursor with
  // nullopt does.
  if (record.rebuildCursor) set_rebuild_cursor(*record.rebuildCursor);
}

// Takes the locks one after another, so a change made during the export may show in one member and
// not in another. A cell that answers an error leaves its field unset, and importing that record
// then leaves the corresponding setting as it is.
AiSettingsRecord AiHooks::export_hook_settings_state() const {
  AiSettingsRecord record;
  if (auto config = model_config_.get()) record.modelConfig = std::move(*config);
  if (auto autonomy = autonomy_.get()) record.autonomy = autonomy_config_to_sorted_json(*autonomy);
  if (auto strictness = notify_strictness_.get()) {
    record.notifyStrictness = std::string(notify_strictness_name(*strictness));
  }
  record.glossary = glossary();
  record.rebuildCursor = rebuild_cursor();
  return record;
}

std::optional<RebuildCursor> AiHooks::rebuild_cursor() const {
  std::lock_guard lock(cursor_mutex_);
  return rebuild_cursor_;
}

void AiHooks::set_rebuild_cursor(std::optional<RebuildCursor> cursor) {
  std::lock_guard lock(cursor_mutex_);
  rebuild_cursor_ = std::move(cursor);
}

std::vector<GlossaryTerm> AiHooks::glossary() const {
  std::lock_guard lock(glossary_mutex_);
  return glossary_;
}

void AiHooks::set_glossary(std::vector<GlossaryTerm> terms) {
  std::lock_guard lock(glossary_mutex_);
  glossary_ = std::move(terms);
}

std::expected<std::vector<LabelOutcome>, AiError> AiHooks::classify_messages(
    std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules,
    Scope scope, std::vector<std::string>* carried) {
  return classify_batch(hostless_classify_ports(*this), std::move(candidates), std::move(rules),
                        std::move(scope), carried);
}

std::expected<std::vector<LabelOutcome>, AiError> AiHooks::classify_messages2(
    std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules) {
  // Passes no scope and leaves `carried` to its default, so this form does not report which ids
  // went to a model request.
  return classify_batch(hostless_classify_ports(*this), std::move(candidates), std::move(rules),
                        std::nullopt);
}

std::expected<void, AiError> AiHooks::check_classification_model() const {
  // The configuration is tried first so that its own error wins over the host error. Even a usable
  // configuration ends in AI_HOST, so this base check never succeeds.
  if (auto config = snapshot_ai_model_config(*this); !config) {
    return std::unexpected(std::move(config.error()));
  }
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::expected<ClaimedClassification, AiError> AiHooks::claim_background_classification(
    std::string_view account_id, const std::vector<std::string>& message_ids) {
  (void)account_id;
  (void)message_ids;
  // An error and not an empty claim, so a caller can tell a missing journal from having nothing
  // left to claim.
  return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
}

std::vector<bool> AiHooks::classification_claimed(std::string_view account_id,
                                                  const std::vector<std::string>& message_ids) {
  (void)account_id;
  // One entry per id, in the order given, so callers can pair the answers by position; no ids give
  // an empty vector.
  return std::vector<bool>(message_ids.size(), false);
}

}  // namespace kiv::ai
