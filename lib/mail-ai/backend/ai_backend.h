// The AI back end's one implementation of `AiHooks`: the signed-in vendor
// session, the sign-in slot and its poller, the account operation lock,
// the transports, the clock and the activity throttle. Operations it does
// not provide keep the base's answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/account/account_state.h"
#include "mail-ai/account/client.h"
#include "mail-ai/account/session.h"
#include "mail-ai/account/transport.h"
#include "mail-ai/ai_hooks.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/chat/chat_turn.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/managed/voice/recording.h"
#include "mail-ai/send/approvals.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-ai/settings/execution_registry.h"
#include "platform/async_fifo_lock.h"

namespace kiv::ai {

struct PreparationPorts;

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case digits).
std::string encode_flow_id(std::string_view id);

struct AiBackendOptions {
  AccountClient client;  // with the three-attempt transport
  std::shared_ptr<const AiHttpTransport> single_attempt;
  platform::AsyncRuntime* runtime = nullptr;
  bool allow_loopback_http = false;
  // The microphone; the PulseAudio layer when none is given.
  std::shared_ptr<platform::AudioInputLayer> audio;
};

class AiBackend final : public AiHooks {
 public:
  // Loads the stored session into memory (a blocking store call).
  static std::shared_ptr<AiBackend> create(AiBackendOptions options);

  platform::Task<std::expected<LoginStart, AiError>> start_account_login() override;
  LoginStatus get_login_status() override;
  void cancel_account_login() override;
  platform::Task<std::expected<void, AiError>> sign_out_account() override;
  platform::Task<std::expected<AccountProfile, AiError>> get_account_profile() override;
  platform::Task<std::expected<void, AiError>> learn_session_user_id() override;
  platform::Task<std::expected<ManagedStatus, AiError>> get_managed_status() override;
  platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>> get_voice_disclosures()
      override;
  platform::Task<std::expected<std::string, AiError>> finish_voice_capture(std::string id) override;
  // Tests shorten the transcription upload's time limit; before any finish.
  void set_voice_upload_limit(std::chrono::steady_clock::duration limit) {
    voice_upload_limit_ = limit;
  }
  void report_product_activity(std::string_view channel, std::string_view platform,
                               std::string_view version) override;

  std::expected<void, AiError> open_ai_private_store(PrivateStoreSetup setup) override;
  std::optional<JournalProblem> journal_problem() const override {
    return private_store_->trouble.problem();
  }
  std::expected<std::filesystem::path, AiError> start_fresh_journal() override;
  // The installation once the private store is open; nullptr until then.
  const AiHostInstallation* host_installation() const { return private_store_->installation.get(); }
  // The draft connection of the private store (empty until it is open).
  DraftStorage& draft_storage() { return private_store_->drafts; }
  std::expected<json::Value, AiError> list_execution_facts(std::string_view account_id) override;
  std::expected<bool, AiError> cancel_ai_operation(std::string_view operation_id) override;
  platform::Task<std::expected<json::Value, AiError>> reconcile_ai_execution(
      std::string reference) override;
  // The one pending-draft store: durable once the private store is open.
  const std::shared_ptr<PendingDraftStore>& pending_drafts() const { return pending_drafts_; }
  std::expected<std::vector<DraftView>, AiError> list_pending_ai_drafts() override;
  std::expected<bool, AiError> discard_pending_ai_draft(std::string_view id) override;
  std::expected<SendDecision, AiError> decide_ai_send(SendRequest request) override;
  std::expected<std::string, AiError> check_ai_send(const SendRequest& request) override;
  std::expected<std::size_t, AiError> settle_interrupted_sends() override;
  std::expected<BoundDispatch, AiError> dispatch_ai_send(const SendRequest& request) override;
  std::expected<void, AiError> journal_ai_delivery(const BoundDispatch& dispatch,
                                                   DeliveryOutcome outcome) override;
  std::expected<void, AiError> check_send_scope(const BoundDispatch& dispatch) override;
  std::expected<void, AiError> validate_send_scope(std::string_view reference,
                                                   DeliveryOutcome outcome) override;
  // The dispatched sends' facts and executions, by reference.
  BoundSends& bound_sends() { return bound_sends_; }
  // The user's confirmations of AI drafts, by token.
  PendingApprovals& pending_approvals() { return pending_approvals_; }
  // The registry's invalidation: the epoch raised and every registered
  // execution cancelled.
  void cancel_all_ai_operations() override;

  // The token source of one managed AI operation.
  std::shared_ptr<ManagedCredentialSource> managed_credential_source() const;

  std::expected<void, AiError> set_provider_secret(ModelSlot slot, std::string_view provider_id,
                                                   std::string_view secret) override;
  std::expected<ConnectionTestResult, AiError> test_ai_connection(ModelSlot slot,
                                                                  mail::SlotConfig config) override;
  platform::Task<std::expected<TranslationPreference, AiError>> translation_preference_hook(
      std::optional<bool> desired) override;
  platform::Task<std::expected<TextResult, AiError>> transform_text_hook(
      TextRequest request) override;
  platform::Task<std::expected<TextResult, AiError>> transform_text_hook2(
      std::string mailbox_id, TextRequest request) override;
  std::expected<PhishReply, AiError> review_phishing(std::optional<std::string> message_id,
                                                     std::string subject,
                                                     std::string body) override;
  std::expected<std::vector<LabelOutcome>, AiError> classify_messages(
      std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules,
      Scope scope, std::vector<std::string>* carried) override;
  std::expected<std::vector<LabelOutcome>, AiError> classify_messages2(
      std::vector<store::ClassifyCandidate> candidates,
      std::vector<store::LabelRule> rules) override;
  std::expected<void, AiError> check_classification_model() const override;
  std::expected<ClaimedClassification, AiError> claim_background_classification(
      std::string_view account_id, const std::vector<std::string>& message_ids) override;
  std::vector<bool> classification_claimed(std::string_view account_id,
                                           const std::vector<std::string>& message_ids) override;
  // Held by each synchronisation of the translation preference.
  platform::AsyncFifoLock& translation_sync_lock() { return translation_sync_lock_; }
  std::expected<ThreadSummary, AiError> summarize_thread_hook(
      std::string message_id, const AiMessageSource& source) override;
  std::expected<DailyDigest, AiError> build_daily_digest_hook(std::vector<DigestItem> items,
                                                              std::uint32_t unread) override;
  std::expected<std::vector<store::Commitment>, AiError> extract_message_commitments(
      std::string correspondent, std::vector<CommitmentMessage> messages, Scope scope) override;
  std::expected<std::vector<store::Commitment>, AiError> extract_message_commitments2(
      std::string correspondent, std::vector<CommitmentMessage> messages) override;
  std::expected<std::shared_ptr<MailboxExecution>, AiError> open_mailbox_execution(
      std::string_view account_id) override;
  // The assistant's turn runner, made with the back end and never replaced.
  std::shared_ptr<ChatTurnRunner> ai_chat_hook() const override { return chat_runner_; }
  MailboxChatRunner& chat_runner() { return *chat_runner_; }
  // Tests: the model call of the summary and the digest (the text task by
  // default); before any operation runs.
  void set_assist_text_runner(AssistTextRunner runner) { assist_runner_ = std::move(runner); }
  // Provider https trusts only this CA (tests); before any operation runs.
  void set_provider_trust_anchor(std::filesystem::path ca_file);
  // What an execution preparation reads of this back end.
  PreparationPorts back_end() const;

  platform::Task<std::expected<void, AiError>> start_voice_capture(
      std::string id, std::vector<std::string> reviews) override;
  void cancel_voice_capture(std::string_view id) override;
  // The one dictation slot, shared with the capture thread and the finish.
  const std::shared_ptr<voice::RecordingSlot>& recording_slot() const { return voice_.slot; }
  // What a dictation's start reads; tests replace the microphone, the
  // limits or the thread spawner before any dictation starts.
  voice::VoicePorts& voice_ports() { return voice_; }

  // The identity-change reset: every running AI operation cancelled, then
  // the recording slot cleared. The first is the registry's invalidation
  // unless a test replaces it; the second does nothing until its owner
  // fills it.
  void set_identity_reset(std::function<void()> cancel_all_ai_operations,
                          std::function<void()> clear_recording_slot);

  const std::shared_ptr<AccountState>& state() const { return state_; }
  // The registry, the session holder and the private store's host record
  // that every execution context shares.
  const std::shared_ptr<ExecutionRuntime>& execution() const { return execution_; }

  explicit AiBackend(std::shared_ptr<AccountState> state);

 private:
  void identity_change_reset();
  // What every step of the guarded send reads of this back end.
  SendPorts send_ports();

  std::shared_ptr<AccountState> state_;
  // Shared with every execution context, which reads the installation.
  std::shared_ptr<AiPrivateStore> private_store_ = std::make_shared<AiPrivateStore>();
  std::shared_ptr<PendingDraftStore> pending_drafts_ = std::make_shared<PendingDraftStore>(
      std::shared_ptr<DraftStorage>(private_store_, &private_store_->drafts));
  std::shared_ptr<ExecutionRuntime> execution_;
  PendingApprovals pending_approvals_;
  BoundSends bound_sends_;
  std::function<void()> cancel_all_ai_operations_;
  std::function<void()> clear_recording_slot_;
  // Set once at start-up, before any operation runs.
  std::shared_ptr<const CorePackage> core_package_;
  std::optional<std::filesystem::path> provider_trust_anchor_;
  // One translation-preference synchronisation at a time.
  platform::AsyncFifoLock translation_sync_lock_;
  AssistTextRunner assist_runner_ = run_assist_text_task;
  std::chrono::steady_clock::duration voice_upload_limit_ = std::chrono::seconds(25);
  voice::VoicePorts voice_;
  // Reaches the back end through `this`, which outlives every turn.
  std::shared_ptr<MailboxChatRunner> chat_runner_;
};

}  // namespace kiv::ai
