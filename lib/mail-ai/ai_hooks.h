// The AI back end's interface as the rest of the program calls it. The
// operations have base implementations here; the AI back end overrides
// those it provides.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/assist/assist_results.h"
#include "mail-ai/assist/cleanup.h"
#include "mail-ai/assist/phish.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/assist/translation_preference.h"
#include "mail-ai/assist/unsubscribe_candidates.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "mail-ai/classify/claim.h"
#include "mail-ai/classify/notify_rules.h"
#include "mail-ai/classify/outcome.h"
#include "mail-ai/classify/rules.h"
#include "mail-ai/contacts/commitment_records.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/managed/status_view.h"
#include "mail-ai/send/autonomy.h"
#include "mail-ai/send/bound_sends.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/send/journal/journal_problem.h"
#include "mail-ai/send/send_decision.h"
#include "mail-ai/settings/mailbox_execution.h"
#include "mail-ai/settings/message_source.h"
#include "mail-ai/settings/model_slot.h"
#include "mail-ai/settings/settings_record.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/model_config.h"
#include "mail-core/store/labels.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

class ChatTurnRunner;

// The one platform text every caller reports.
inline constexpr std::string_view kActivityPlatform = "linux";
inline constexpr std::string_view kActivityChannel = "stable";

enum class HitSource : std::uint8_t { keyword, semantic, both };
std::string_view hit_source_name(HitSource source);

// One ranked search hit; rank from 1.
struct RankedHit {
  std::string message_id;
  double score = 0;
  std::uint32_t rank = 0;
  HitSource source = HitSource::keyword;

  bool operator==(const RankedHit&) const = default;
};

struct VectorCandidate {
  std::string message_id;
  std::vector<float> values;
};

using QueryVector = std::expected<std::vector<float>, AiError>;

// What a started vendor sign-in answers: the page to open and the flow's
// lifetime as the service gave it.
struct LoginStart {
  std::string login_url;
  std::int64_t expires_in = 600;
};

struct LoginStatus {
  enum class Kind : std::uint8_t { logged_out, pending_browser, logged_in };
  Kind kind = Kind::logged_out;
  std::uint64_t expires_at = 0;  // pending_browser

  bool operator==(const LoginStatus&) const = default;
};

struct AccountProfile {
  bool email_bound = false;
  std::optional<std::string> portal_url;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;

  bool operator==(const AccountProfile&) const = default;
};

// One entry of the idle selection: three texts, the last activity in Unix
// seconds and a count; selected with its whole idle days.
struct IdleEntry {
  std::string first, second, third;
  std::int64_t last_activity = 0;
  std::uint32_t count = 0;
};
struct IdleSelection {
  std::string first, second, third;
  std::int32_t idle_days = 0;
  std::uint32_t count = 0;

  bool operator==(const IdleSelection&) const = default;
};

// The entries idle for at least three whole days, in input order.
std::vector<IdleSelection> select_idle_entries(std::vector<IdleEntry> entries, std::int64_t now);

// The model configuration in force behind the configuration lock. A holder
// that failed mid-change poisons it (tests make that happen).
class ModelConfigCell {
 public:
  std::expected<mail::AiConfig, AiError> get() const;
  // Validated first; `on_reviews_changed` runs under the lock when the
  // review list differs (order counts).
  std::expected<mail::AiConfig, AiError> set(mail::AiConfig config,
                                             const std::function<void()>& on_reviews_changed);
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  mail::AiConfig value_;
};

class AiHooks : public AiSettingsSource {
 public:
  virtual ~AiHooks() = default;

  // Starts the product-activity report on its own and returns at once; no
  // result, no failure. The base does nothing.
  virtual void report_product_activity(std::string_view channel, std::string_view platform,
                                       std::string_view version) {
    (void)channel;
    (void)platform;
    (void)version;
  }

  // Opens the private AI store once, at start-up; its failure stops the
  // start. The base has no store to open: "AI host installation is not
  // configured".
  virtual std::expected<void, AiError> open_ai_private_store(PrivateStoreSetup setup);
  // The journal file that opening could not use, while the AI features are
  // off for it; none otherwise. The base has none.
  virtual std::optional<JournalProblem> journal_problem() const { return std::nullopt; }
  // Moves that file aside (renamed beside it) and opens a fresh journal:
  // the path the file was moved to. The base has no store.
  virtual std::expected<std::filesystem::path, AiError> start_fresh_journal();

  // The vendor account. The base has no account service: nobody is signed
  // in, and a sign-in cannot start.
  virtual platform::Task<std::expected<LoginStart, AiError>> start_account_login();
  virtual LoginStatus get_login_status() { return {}; }
  virtual void cancel_account_login() {}
  virtual platform::Task<std::expected<void, AiError>> sign_out_account();
  virtual platform::Task<std::expected<AccountProfile, AiError>> get_account_profile();
  // A signed-in session that does not know its vendor user id yet (no
  // who-am-I since the sign-in) asks the account service for it once; the
  // mail-center send journals it and its reconciliation compares it.
  // Nothing to do signed out or with the id known. The base has no service.
  virtual platform::Task<std::expected<void, AiError>> learn_session_user_id();

  // The managed service's credits and models; the base has no service.
  virtual platform::Task<std::expected<ManagedStatus, AiError>> get_managed_status();
  // The managed service's voice data terms; the base has no service.
  virtual platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>>
  get_voice_disclosures();
  // Stops the dictation with this id and answers its transcript (trimmed,
  // never empty); the base records nothing to finish.
  virtual platform::Task<std::expected<std::string, AiError>> finish_voice_capture(std::string id);

  // The embedding model, when one is configured; the base has none.
  virtual std::optional<std::string> default_none_hook() const { return std::nullopt; }

  // Embeds a search query. Nothing here computes embeddings, so the base
  // refuses every query.
  virtual platform::Task<QueryVector> semantic_search_hook(std::string query);

  // Candidates by cosine similarity to the query, those above 0 only, best
  // first (ties by id), at most max(limit, 1); score the similarity.
  virtual std::vector<RankedHit> rank_semantic_hits(std::vector<float> query,
                                                    std::vector<VectorCandidate> candidates,
                                                    std::uint32_t limit);

  // Reciprocal-rank fusion of two rankings: each id scores the sum of
  // 1 / (rank + k) over the lists holding it; best first (ties by id), at
  // most 100. The source is left for the caller.
  virtual std::vector<RankedHit> semantic_search_default(std::vector<RankedHit> a,
                                                         std::vector<RankedHit> b, double k);

  // Whether the AI back end can decide at all; the base always can.
  virtual bool is_ai_available() const { return true; }

  virtual std::vector<store::LabelRule> seed_sender_rules() const {
    return ai::seed_sender_rules();
  }

  // The rule suggestions of the user's corrections; nothing here waits or
  // fails but the acceptance of a blank or too thin suggestion.
  virtual CorrectionResult suggest_rule_for_correction(std::string message_id,
                                                       std::string from_addr,
                                                       store::MessageClass label,
                                                       std::vector<LabelCorrection> recent) const {
    return ai::suggest_rule_for_correction(std::move(message_id), std::move(from_addr), label,
                                           std::move(recent));
  }
  virtual std::vector<RuleSuggestion> list_rule_suggestions(
      std::vector<SenderCorrections> groups) const {
    return ai::list_rule_suggestions(groups);
  }
  virtual std::expected<store::LabelRule, AiError> apply_rule_suggestion_hook(
      RuleSuggestion suggestion) const {
    return ai::apply_rule_suggestion(suggestion);
  }

  // The new-mail filter's decision: one {notify, reason} per candidate, in
  // candidate order (the filter pairs them by position). Never fails.
  virtual std::vector<NotifyDecision> notification_decisions_hook(
      std::vector<NotifyCandidate> candidates, NotifyStrictness strictness) const {
    return ai::filter_notifications(std::move(candidates), strictness);
  }

  virtual std::vector<NotifyDecision> filter_notifications_by_rules(
      std::vector<NotifyCandidate> candidates, std::vector<store::LabelRule> rules,
      NotifyStrictness strictness) const {
    return ai::filter_notifications_by_rules(std::move(candidates), std::move(rules), strictness);
  }

  // Classification of a batch: label rules first, then the summarizer
  // model in chunks of ten. The first form fails a chunk's run when the
  // scope the caller started under is no longer its operation's; the second
  // compares none. Blocks on the core: run it on the blocking pool. The base
  // decides by rules alone and has no model for the rest. `carried` gets
  // the ids handed to a model request (`classify_batch`).
  virtual std::expected<std::vector<LabelOutcome>, AiError> classify_messages(
      std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules,
      Scope scope, std::vector<std::string>* carried);
  virtual std::expected<std::vector<LabelOutcome>, AiError> classify_messages2(
      std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules);
  // Whether a model request could run now: the summarizer configured and
  // the AI host installed. Asked before a claim, so a run that could not
  // reach the model claims nothing.
  virtual std::expected<void, AiError> check_classification_model() const;
  // The journal claim of background classification; the base has no
  // journal.
  virtual std::expected<ClaimedClassification, AiError> claim_background_classification(
      std::string_view account_id, const std::vector<std::string>& message_ids);
  // Per id: whether a run claimed the message already; the base has no
  // journal, so nothing is claimed.
  virtual std::vector<bool> classification_claimed(std::string_view account_id,
                                                   const std::vector<std::string>& message_ids);

  // The journal of the current principal as a JSON array, and the
  // cancellation of one operation id. The base has no private store.
  virtual std::expected<json::Value, AiError> list_execution_facts(std::string_view account_id);
  virtual std::expected<bool, AiError> cancel_ai_operation(std::string_view operation_id);
  // What the managed service recorded for the principal's unconfirmed
  // managed model request under `reference`, kept in its fact. The base has
  // no private store.
  virtual platform::Task<std::expected<json::Value, AiError>> reconcile_ai_execution(
      std::string reference);

  // The current principal's pending AI drafts, and the discard of one by
  // id. The base has no private store.
  virtual std::expected<std::vector<DraftView>, AiError> list_pending_ai_drafts();
  virtual std::expected<bool, AiError> discard_pending_ai_draft(std::string_view id);

  // What one send request of an AI draft may do now; sends nothing. The
  // base has no private store.
  virtual std::expected<SendDecision, AiError> decide_ai_send(SendRequest request);
  // The token of the user's confirmation of exactly this request; the base
  // has no private store.
  virtual std::expected<std::string, AiError> check_ai_send(const SendRequest& request);
  // At start-up, right after the private store opened: the sends an earlier
  // run left dispatched booked as of unknown result; how many. The base
  // has no journal and books none.
  virtual std::expected<std::size_t, AiError> settle_interrupted_sends() { return 0; }
  // The one-time dispatch of an approved request: decided again, the
  // confirmation consumed, the send journalled "dispatched" (durably)
  // before it returns the identity to send under. The base has no journal.
  virtual std::expected<BoundDispatch, AiError> dispatch_ai_send(const SendRequest& request);
  // Books the outcome over the dispatched fact; a delivered draft is
  // discarded. The base binds no sends: AI_SEND_SCOPE.
  virtual std::expected<void, AiError> journal_ai_delivery(const BoundDispatch& dispatch,
                                                           DeliveryOutcome outcome);
  // Right before a dispatched send leaves: the execution that owns it still
  // holds. The base binds no sends: AI_SEND_SCOPE.
  virtual std::expected<void, AiError> check_send_scope(const BoundDispatch& dispatch);
  // Books what the mail center reported for the "center" fact under the
  // reference, while its identity, mailbox and execution still hold; a
  // delivered one's draft is discarded. The base has no private store.
  virtual std::expected<void, AiError> validate_send_scope(std::string_view reference,
                                                           DeliveryOutcome outcome);

  // The strictness in memory only; the caller stores the setting.
  virtual std::expected<NotifyStrictness, AiError> get_notify_strictness() const {
    return notify_strictness_.get();
  }
  virtual std::expected<void, AiError> set_notify_strictness(NotifyStrictness strictness) {
    return notify_strictness_.set(strictness);
  }
  // Tests: the strictness lock as a holder that died mid-change leaves it.
  void poison_notify_strictness() { notify_strictness_.poison(); }

  // The model configuration in force (a copy), and its replacement after
  // validation; a changed review list cancels every running AI operation.
  std::expected<mail::AiConfig, AiError> get_ai_config() const override {
    return model_config_.get();
  }
  virtual std::expected<mail::AiConfig, AiError> set_ai_config(mail::AiConfig config);
  // Tests: the configuration lock as a holder that died mid-change leaves it.
  void poison_ai_config() { model_config_.poison(); }

  // Every running AI operation cancelled: withdrawn consent and a changed
  // identity stop work. AiBackend hands it to the execution registry;
  // the base registers no executions, so it has nothing to cancel.
  virtual void cancel_all_ai_operations() {}

  // Stores the trimmed key of one provider in one slot, or removes it when
  // the key is blank. The base has no credential store.
  virtual std::expected<void, AiError> set_provider_secret(ModelSlot slot,
                                                           std::string_view provider_id,
                                                           std::string_view secret);
  // One tiny completion with this configuration, timed. Blocks on the core:
  // run it on the blocking pool. The base has no model to reach.
  virtual std::expected<ConnectionTestResult, AiError> test_ai_connection(ModelSlot slot,
                                                                          mail::SlotConfig config);

  // Embeds (id, text) pairs. Nothing here computes embeddings.
  virtual std::expected<std::vector<VectorCandidate>, AiError> embed_texts_hook(
      std::vector<std::pair<std::string, std::string>> texts);

  // Whether mail translation is on for the vendor account (`desired`
  // absent: only read). The base has no account service: a read answers
  // all false, a change asks for a sign-in.
  virtual platform::Task<std::expected<TranslationPreference, AiError>> translation_preference_hook(
      std::optional<bool> desired);
  // One text transform on the summarizer model: without a mailbox binding
  // (no command uses it), and bound to the mailbox the text comes from.
  // The base has no model to reach.
  virtual platform::Task<std::expected<TextResult, AiError>> transform_text_hook(
      TextRequest request);
  virtual platform::Task<std::expected<TextResult, AiError>> transform_text_hook2(
      std::string mailbox_id, TextRequest request);

  // The mailbox assistant's one turn runner, the same for the life of the
  // back end; the base has none.
  virtual std::shared_ptr<ChatTurnRunner> ai_chat_hook() const { return nullptr; }

  // The phishing review of one message by the summarizer model. Blocks on
  // the core: run it on the blocking pool. The base has no model to reach.
  virtual std::expected<PhishReply, AiError> review_phishing(std::optional<std::string> message_id,
                                                             std::string subject, std::string body);

  // The commitments of one thread with `correspondent` by the summarizer
  // model: checking that the context that started the request (`scope`)
  // is still the current one, and without that check. Block on the core:
  // run them on the blocking pool. The base has no model to reach.
  virtual std::expected<std::vector<store::Commitment>, AiError> extract_message_commitments(
      std::string correspondent, std::vector<CommitmentMessage> messages, Scope scope);
  virtual std::expected<std::vector<store::Commitment>, AiError> extract_message_commitments2(
      std::string correspondent, std::vector<CommitmentMessage> messages);

  // The execution of one AI operation bound to the mailbox `account_id`,
  // held by the command until it answers. The base has no AI host.
  virtual std::expected<std::shared_ptr<MailboxExecution>, AiError> open_mailbox_execution(
      std::string_view account_id);

  // Starts a dictation under `id` with the accepted data reviews; answers
  // once the microphone plays. The base records nothing.
  virtual platform::Task<std::expected<void, AiError>> start_voice_capture(
      std::string id, std::vector<std::string> reviews);
  // Throws the dictation with this id away; never fails.
  virtual void cancel_voice_capture(std::string_view id) { (void)id; }

  std::vector<IdleSelection> select_idle_entries(std::vector<IdleEntry> entries,
                                                 std::int64_t now) const {
    return ai::select_idle_entries(std::move(entries), now);
  }

  // The autonomy config in force (a copy), and its replacement by the
  // cleaned form of `config`, which is answered. Memory only: the caller
  // saves the settings.
  virtual std::expected<AutonomyConfig, AiError> get_ai_autonomy() const { return autonomy_.get(); }
  virtual std::expected<AutonomyConfig, AiError> set_ai_autonomy(AutonomyConfig config) {
    return autonomy_.set(std::move(config));
  }
  // Puts back what an earlier get answered, as it was (a failed save).
  std::expected<void, AiError> restore_ai_autonomy(AutonomyConfig config) {
    return autonomy_.restore(std::move(config));
  }
  // Tests: the autonomy lock as a holder that died mid-change leaves it.
  void poison_ai_autonomy() { autonomy_.poison(); }

  // The settings import, member by member: a valid model configuration
  // (cancelling running operations when its review list differs), a
  // decodable autonomy value (cleaned), a known strictness, the glossary
  // and the rebuild cursor are adopted; anything else leaves its piece.
  virtual void load_hook_settings_state(const AiSettingsRecord& record);
  // The settings in force; a member whose lock is broken is absent, and so
  // is the cursor when there is none. Autonomy comes key-sorted.
  virtual AiSettingsRecord export_hook_settings_state() const;

  // The semantic-index rebuild cursor the back end keeps, and its
  // replacement.
  std::optional<RebuildCursor> rebuild_cursor() const;
  void set_rebuild_cursor(std::optional<RebuildCursor> cursor);

  // The glossary the back end keeps, and its replacement.
  std::vector<GlossaryTerm> glossary() const override;
  void set_glossary(std::vector<GlossaryTerm> terms);

  // The cleanup and unsubscribe assistants' selections.
  virtual std::vector<CleanupGroup> build_cleanup_groups(std::vector<store::SenderStat> stats,
                                                         std::uint32_t minimum) const {
    return ai::build_cleanup_groups(std::move(stats), minimum);
  }
  virtual CleanupSummary summarize_cleanup_groups(std::vector<CleanupGroup> groups) const {
    return ai::summarize_cleanup_groups(std::move(groups));
  }
  virtual std::pair<std::uint32_t, std::uint32_t> split_protected_count(
      const store::SenderStat& stat) const {
    return ai::split_protected_count(stat);
  }
  virtual std::vector<UnsubscribeCandidate> select_unsubscribe_candidates(
      std::vector<UnsubscribeCandidate> rows) const {
    return ai::select_unsubscribe_candidates(std::move(rows));
  }

  // The summary of the thread of one message, read through `source` (one
  // model call). Blocks on the core: run it on the blocking pool. The base
  // has no model to reach.
  virtual std::expected<ThreadSummary, AiError> summarize_thread_hook(
      std::string message_id, const AiMessageSource& source);
  // The day's unread mail in one sentence over every mailbox AI may read;
  // nothing to digest answers an empty digest. Blocks on the core. The base
  // has no model to reach.
  virtual std::expected<DailyDigest, AiError> build_daily_digest_hook(std::vector<DigestItem> items,
                                                                      std::uint32_t unread);

  // What the AI operations did, one redacted line each.
  void record_privacy_event(std::uint8_t kind, std::string_view operation, std::uint64_t count,
                            std::string detail) override {
    ai::record_privacy_event(privacy_log_, kind, operation, count, std::move(detail));
  }
  PrivacyLog& privacy_log() { return privacy_log_; }

 protected:
  const AutonomyCell& autonomy_cell() const { return autonomy_; }

 private:
  NotifyStrictnessCell notify_strictness_;
  ModelConfigCell model_config_;
  AutonomyCell autonomy_;
  mutable std::mutex cursor_mutex_;
  std::optional<RebuildCursor> rebuild_cursor_;
  mutable std::mutex glossary_mutex_;
  std::vector<GlossaryTerm> glossary_;
  PrivacyLog privacy_log_;
};

}  // namespace kiv::ai
