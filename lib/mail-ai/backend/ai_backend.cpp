/*
 * Ties account sign-in, provider keys, AI operations, sending, voice and chat together behind one
 * object. Many methods just pass shared members to free functions of the ai, voice or managed
 * namespaces; the account methods do their own work on the shared AccountState. Sign-in runs as a
 * detached poller that shares a cancel flag with the pending record, and it stores a session under
 * the account lock, which sign-out and profile reads take as well. Starting a sign-in or signing
 * out first stops the work begun under the previous identity.
 */
#include "mail-ai/backend/ai_backend.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "base/redact.h"
#include "base/text.h"
#include "mail-ai/account/product_activity.h"
#include "mail-ai/assist/daily_digest.h"
#include "mail-ai/assist/phish.h"
#include "mail-ai/assist/text_transform.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/assist/translation_preference.h"
#include "mail-ai/chat/pending_drafts.h"
#include "mail-ai/contacts/commitments.h"
#include "mail-ai/managed/status.h"
#include "mail-ai/managed/voice/disclosures.h"
#include "mail-ai/managed/voice/transcribe.h"
#include "mail-ai/send/confirmation.h"
#include "mail-ai/send/dispatch.h"
#include "mail-ai/send/journal/journal_recovery.h"
#include "mail-ai/send/reconciliation/reconcile.h"
#include "mail-ai/send/send_scope.h"
#include "mail-ai/send/settle.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/endpoint.h"
#include "mail-ai/settings/mailbox_execution.h"
#include "platform/pulse_audio_input.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kFlowsPath = "/api/v1/auth/desktop/flows";
constexpr std::string_view kExchangePath = "/api/v1/auth/desktop/ticket-exchange";

// The returned pointer points into the object, so it is valid only while that object lives
// unchanged. A value that is no object is treated like a missing member.
const json::Value* hooks_member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as absent, so callers have one case to handle for both.
std::optional<std::string> hooks_string(const json::Value& object, std::string_view name) {
  const json::Value* v = hooks_member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An integer that fits 64 signed bits; 600 for anything else.
std::int64_t flow_lifetime(const json::Value& data) {
  const json::Value* v = hooks_member(data, "expires_in");
  if (!v || !v->is_number_integer()) return 600;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // An unsigned 9223372036854775808 does not fit the signed type and would turn negative in the
    // cast, so it falls back to 600. Negative values do pass through this function, and
    // flow_deadline deals with them.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 600;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// With now at 1000, a lifetime of 600 gives 1600, while 0 or a negative one gives 1000, which has
// already passed. A sum beyond 64 bits stops at the maximum instead of wrapping to an early
// deadline.
std::uint64_t flow_deadline(std::uint64_t now, std::int64_t expires_in) {
  if (expires_in < 1) return now;
  const auto add = static_cast<std::uint64_t>(expires_in);
  return now > std::numeric_limits<std::uint64_t>::max() - add
             ? std::numeric_limits<std::uint64_t>::max()
             : now + add;
}

std::string device_name(const AccountState& state) {
  std::optional<std::string> host = state.hostname ? state.hostname() : std::nullopt;
  if (host && !text::is_blank(*host)) return *host;
  return "KIV Mail";
}

// The background poller of one flow: polls until the flag or the deadline
// stops it, then exchanges the ticket under the account lock.
platform::Task<void> poll_sign_in_flow(std::shared_ptr<AccountState> state, std::string flow_id,
                                       std::shared_ptr<std::atomic<bool>> cancelled,
                                       std::uint64_t deadline) {
  std::uint32_t attempt = 0;
  const std::string poll_path = std::string(kFlowsPath) + "/" + encode_flow_id(flow_id);
  while (true) {
    // The flag is tested before the pause and again after it, so a flow cancelled during the sleep
    // sends no further poll.
    if (cancelled->load()) co_return;
    if (state->client.clock->now() >= deadline) co_return;
    // The pauses run 2, 3, 4 and then 5 seconds for each later attempt.
    const std::chrono::steady_clock::duration pause =
        std::chrono::seconds(std::min<std::uint32_t>(attempt, 3) + 2);
    co_await state->poll_sleep(pause);
    // The counter stops at its maximum; wrapping to 0 would bring the pause back to 2 seconds.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    if (cancelled->load()) co_return;
    auto polled = co_await get_account_json(state->client, poll_path);
    // A failed poll is not final: the loop tries again until the deadline or a cancel ends it.
    if (!polled) continue;
    auto status = hooks_string(*polled, "status");
    auto ticket = hooks_string(*polled, "ticket");
    // A missing status compares unequal to "completed", so it also leads to another poll.
    if (status != "completed" || !ticket) continue;

    // The lock keeps the exchange and the saving of the session from overlapping with a sign-out
    // or a token refresh. Waiting for it can take a while, hence the next look at the flag.
    auto guard = co_await state->account_lock.acquire();
    if (cancelled->load()) co_return;
    json::Value body = json::Value::object();
    body["device_name"] = device_name(*state);
    body["flow_id"] = flow_id;
    body["ticket"] = *ticket;
    auto exchanged =
        co_await post_account_json(state->client, std::string(kExchangePath), std::move(body));
    // From the exchange on nothing is retried: a failure ends the poller and no session is set.
    if (!exchanged) co_return;
    auto access = hooks_string(*exchanged, "access_token");
    auto refresh = hooks_string(*exchanged, "refresh_token");
    if (!access || !refresh) co_return;
    // The two tokens are required, while device id and email may be missing and become empty. The
    // user id is left empty here and filled in later by a profile read, see learn_session_user_id.
    StoredSession session{*access, *refresh, hooks_string(*exchanged, "device_id").value_or(""), "",
                          hooks_string(*exchanged, "email").value_or("")};
    const AccountClient* client = &state->client;
    auto save = [client, session] { return save_stored_session(*client, session); };
    auto saved = co_await state->runtime->blocking(std::move(save));
    // The session becomes visible in memory only after it has been saved, so a failed save leaves
    // the user signed out.
    if (!saved) co_return;
    state->set_session(session);
    co_return;
  }
}

}  // namespace

// Letters, digits and the four marks pass unchanged and any other byte becomes a percent escape,
// which keeps the id one path segment: "a/b" becomes "a%2Fb".
std::string encode_flow_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    // The unsigned byte matters for the table lookup: a negative char would shift to a negative
    // index. The two UTF-8 bytes of "é" become "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

// The account state is filled completely, including the stored session, before the back end is
// built on it. Sleep, host name and steady clock are function members, so they can be replaced on
// the state.
std::shared_ptr<AiBackend> AiBackend::create(AiBackendOptions options) {
  auto state = std::make_shared<AccountState>();
  state->client = std::move(options.client);
  state->single_attempt = std::move(options.single_attempt);
  state->runtime = options.runtime;
  state->allow_loopback_http = options.allow_loopback_http;
  state->poll_sleep = [](std::chrono::steady_clock::duration d) {
    return platform::AsyncRuntime::sleep_for(d);
  };
  state->hostname = [] {
    const char* host = std::getenv("HOSTNAME");
    // An unset variable gives no value, for which device_name uses its fixed name.
    return host ? std::optional<std::string>(host) : std::nullopt;
  };
  state->monotonic = [] { return std::chrono::steady_clock::now(); };
  state->session = load_stored_session(state->client);
  auto hooks = std::make_shared<AiBackend>(std::move(state));
  // The constructor has already set the PulseAudio input, which stays in place unless the options
  // bring another one.
  if (options.audio) hooks->voice_.audio = std::move(options.audio);
  return hooks;
}

// Members are initialized in the order of their declaration, so state_ and private_store_ must be
// declared before execution_, which is built from them.
AiBackend::AiBackend(std::shared_ptr<AccountState> state)
    : state_(std::move(state)),
      execution_(std::make_shared<ExecutionRuntime>(state_, private_store_)) {
  // The closure holds the execution runtime itself and not this object, so a copy of it stays
  // usable after the back end is gone.
  cancel_all_ai_operations_ = [execution = execution_] {
    ai::cancel_all_ai_operations(*execution);
  };
  voice_.slot = std::make_shared<voice::RecordingSlot>();
  voice_.audio = platform::make_pulse_audio_input();
  voice_.epoch = [execution = execution_] { return execution->registry.epoch.load(); };
  // The user id returned may be empty although a session exists, since a fresh sign-in stores it
  // that way.
  voice_.signed_in_user = [state = state_]() -> std::expected<std::string, TransportError> {
    auto session = state->session_copy();
    if (!session) return std::unexpected(voice::not_signed_in_error());
    return session->user_id;
  };
  clear_recording_slot_ = [slot = voice_.slot] { slot->clear_recording_slot(); };
  ChatRunnerPorts chat;
  chat.config = this;
  // This port and the one on the next line point back at this object without owning it. Code that
  // keeps the chat runner longer than the back end must not use it any more.
  chat.back_end = [this] { return back_end(); };
  chat.clock = [state = state_]() -> std::uint64_t {
    return state->client.clock ? state->client.clock->now() : 0;
  };
  chat_runner_ = std::make_shared<MailboxChatRunner>(std::move(chat));
}

// The namespace in front is needed: inside the class the plain name finds this method and hides
// the free function. The same holds for the other wrappers that share a name with what they call.
void AiBackend::cancel_all_ai_operations() { ai::cancel_all_ai_operations(*execution_); }

std::expected<json::Value, AiError> AiBackend::list_execution_facts(std::string_view account_id) {
  return ai::list_execution_facts(*execution_, account_id);
}

std::expected<bool, AiError> AiBackend::cancel_ai_operation(std::string_view operation_id) {
  return ai::cancel_ai_operation(*execution_, operation_id);
}

platform::Task<std::expected<json::Value, AiError>> AiBackend::reconcile_ai_execution(
    std::string reference) {
  return ai::reconcile_ai_execution(execution_, std::move(reference));
}

std::expected<std::vector<DraftView>, AiError> AiBackend::list_pending_ai_drafts() {
  return ai::list_pending_ai_drafts(*execution_, *pending_drafts_);
}

std::expected<bool, AiError> AiBackend::discard_pending_ai_draft(std::string_view id) {
  return ai::discard_pending_ai_draft(*execution_, *pending_drafts_, id);
}

// Put together afresh for each call and filled by position, so a change to the field order of
// SendPorts has to be followed here.
SendPorts AiBackend::send_ports() {
  return SendPorts{*execution_,        *pending_drafts_, autonomy_cell(),
                   pending_approvals_, privacy_log(),    {}};
}

std::expected<SendDecision, AiError> AiBackend::decide_ai_send(SendRequest request) {
  SendPorts ports = send_ports();
  return ai::decide_ai_send(ports, request);
}

std::expected<std::string, AiError> AiBackend::check_ai_send(const SendRequest& request) {
  SendPorts ports = send_ports();
  return ai::check_ai_send(ports, execution_, request);
}

std::expected<std::size_t, AiError> AiBackend::settle_interrupted_sends() {
  const AiHostInstallation* host = host_installation();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  // The cast picks out the persistent journal; with any other kind there is nothing left from an
  // earlier run, and 0 is a normal answer.
  auto journal = std::dynamic_pointer_cast<PrivateJournal>(host->journal);
  if (!journal) return 0;  // a journal in memory outlives no run
  auto settled = ai::settle_interrupted_sends(*journal);
  if (!settled) return std::unexpected(ai_error_new("AI_FACTS", "Cannot settle interrupted sends"));
  return *settled;
}

std::expected<BoundDispatch, AiError> AiBackend::dispatch_ai_send(const SendRequest& request) {
  SendPorts send = send_ports();
  // The dispatch ports are built on the send ports, so both are locals that last for the whole
  // call.
  DispatchPorts ports{send, execution_, bound_sends_, {}};
  return ai::dispatch_ai_send(ports, request);
}

std::expected<void, AiError> AiBackend::journal_ai_delivery(const BoundDispatch& dispatch,
                                                            DeliveryOutcome outcome) {
  return ai::journal_ai_delivery(*execution_, bound_sends_, *pending_drafts_, dispatch, outcome);
}

std::expected<void, AiError> AiBackend::check_send_scope(const BoundDispatch& dispatch) {
  return ai::check_send_scope(bound_sends_, dispatch);
}

std::expected<void, AiError> AiBackend::validate_send_scope(std::string_view reference,
                                                            DeliveryOutcome outcome) {
  return ai::validate_send_scope(execution_, *pending_drafts_, reference, outcome);
}

platform::Task<std::expected<void, AiError>> AiBackend::start_voice_capture(
    std::string id, std::vector<std::string> reviews) {
  co_return co_await voice::start_voice_capture(voice_, std::move(id), std::move(reviews));
}

void AiBackend::cancel_voice_capture(std::string_view id) {
  voice::cancel_voice_capture(*voice_.slot, id);
}

// Replaces both callbacks installed by the constructor. An empty function is allowed and makes the
// reset skip that step.
void AiBackend::set_identity_reset(std::function<void()> cancel_all_ai_operations,
                                   std::function<void()> clear_recording_slot) {
  cancel_all_ai_operations_ = std::move(cancel_all_ai_operations);
  clear_recording_slot_ = std::move(clear_recording_slot);
}

// Runs before the first await of both callers, so operations and recordings of the old identity
// are stopped before any network call or lock wait.
void AiBackend::identity_change_reset() {
  if (cancel_all_ai_operations_) cancel_all_ai_operations_();
  if (clear_recording_slot_) clear_recording_slot_();
}

std::expected<void, AiError> AiBackend::open_ai_private_store(PrivateStoreSetup setup) {
  // Copied first because setup is moved into the call on the next line, and the package is needed
  // after it.
  auto package = setup.core_package;
  auto opened = ai::open_ai_private_store(*private_store_, std::move(setup));
  // An opening that failed on the journal file may be repeated on a fresh
  // one later; the core it probed is the one every operation then starts.
  if (opened || private_store_->trouble.problem()) core_package_ = std::move(package);
  return opened;
}

std::expected<std::filesystem::path, AiError> AiBackend::start_fresh_journal() {
  return ai::start_fresh_journal(*private_store_);
}

std::shared_ptr<ManagedCredentialSource> AiBackend::managed_credential_source() const {
  return session_credential_source(state_);
}

void AiBackend::set_provider_trust_anchor(std::filesystem::path ca_file) {
  provider_trust_anchor_ = std::move(ca_file);
}

// Gathers what the members hold at this moment. A package or trust anchor set later takes effect
// for the next call, not for ports already handed out.
PreparationPorts AiBackend::back_end() const {
  PreparationPorts back_end;
  back_end.execution = execution_;
  back_end.config = this;
  back_end.package = core_package_;
  back_end.trust_anchor = provider_trust_anchor_;
  back_end.drafts = pending_drafts_;
  return back_end;
}

std::expected<void, AiError> AiBackend::set_provider_secret(ModelSlot slot,
                                                            std::string_view provider_id,
                                                            std::string_view secret) {
  // The managed provider works with the account session, so a key for it is refused before the
  // credential store is touched.
  if (provider_id == mail::kManagedProviderId) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", kManagedNeedsNoKey));
  }
  const auto& secrets = state_->client.secrets;
  if (!secrets) {
    return std::unexpected(
        ai_error_new("AI_UNAVAILABLE", std::string(kKeychainUnavailable) + "no credential store"));
  }
  const std::string account = provider_key_account(slot, provider_id);
  const std::string_view key = text::trim(secret);
  // Registered for redaction before the key is passed to the store, so that it is already known
  // when an error text comes back.
  redact::hold_secret(key);
  // A key that is blank after trimming means removal: "  " deletes the entry, " abc " stores
  // "abc".
  auto done = key.empty() ? secrets->remove(account) : secrets->set(account, key);
  // The key entered now binds to the endpoint of its first use; the key
  // stays bound to the old origin when the binding cannot be dropped.
  if (done) done = secrets->remove(provider_key_origin_account(slot, provider_id));
  if (!done) {
    return std::unexpected(
        ai_error_new("AI_UNAVAILABLE", std::string(kKeychainUnavailable) + done.error()));
  }
  return {};
}

std::expected<ConnectionTestResult, AiError> AiBackend::test_ai_connection(
    ModelSlot slot, mail::SlotConfig config) {
  return test_model_connection(back_end(), slot, config);
}

std::expected<ThreadSummary, AiError> AiBackend::summarize_thread_hook(
    std::string message_id, const AiMessageSource& source) {
  // This object serves as the settings source as well, and assist_runner_ is the exchangeable
  // model call.
  return summarize_thread(*this, back_end(), std::move(message_id), source, assist_runner_);
}

std::expected<DailyDigest, AiError> AiBackend::build_daily_digest_hook(
    std::vector<DigestItem> items, std::uint32_t unread) {
  return build_daily_digest(*this, back_end(), std::move(items), unread, assist_runner_);
}

std::expected<std::vector<store::Commitment>, AiError> AiBackend::extract_message_commitments(
    std::string correspondent, std::vector<CommitmentMessage> messages, Scope scope) {
  return extract_commitments(*this, back_end(), std::move(correspondent), std::move(messages),
                             std::move(scope));
}

std::expected<std::shared_ptr<MailboxExecution>, AiError> AiBackend::open_mailbox_execution(
    std::string_view account_id) {
  return ai::open_mailbox_execution(execution_, account_id);
}

// The same extraction as above, with no scope given instead of one chosen by the caller.
std::expected<std::vector<store::Commitment>, AiError> AiBackend::extract_message_commitments2(
    std::string correspondent, std::vector<CommitmentMessage> messages) {
  return extract_commitments(*this, back_end(), std::move(correspondent), std::move(messages),
                             std::nullopt);
}

platform::Task<std::expected<LoginStart, AiError>> AiBackend::start_account_login() {
  // Old work and an earlier pending flow are stopped before the new flow is requested, so they
  // stay stopped even if that request fails.
  identity_change_reset();
  state_->cancel_pending_sign_in();
  json::Value body = json::Value::object();
  body["client"] = "kiv-mail";
  auto created =
      co_await post_account_json(state_->client, std::string(kFlowsPath), std::move(body));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto flow_id = hooks_string(*created, "flow_id");
  if (!flow_id) {
    co_return std::unexpected(ai_error_new("PROTOCOL_ERROR", "create flow: missing flow_id"));
  }
  auto login_url = hooks_string(*created, "login_url");
  // A link that fails the check is reported like a missing one, and no poller is started. Plain
  // http to loopback passes only when the options allowed it.
  if (!login_url || !is_acceptable_link(*login_url, state_->allow_loopback_http)) {
    co_return std::unexpected(ai_error_new("PROTOCOL_ERROR", "create flow: missing login_url"));
  }
  const std::int64_t expires_in = flow_lifetime(*created);
  // If the service names no lifetime, 600 is used: at clock 1000 the deadline is 1600. The caller
  // gets the lifetime, the poller the deadline.
  const std::uint64_t deadline = flow_deadline(state_->client.clock->now(), expires_in);
  // Each flow has a flag of its own, so cancelling an earlier flow cannot stop this one.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    // The record is in place before the poller starts, so a cancel can reach the flow from its
    // first moment. The inner scope releases the mutex before the spawn.
    std::lock_guard lock(state_->sign_in_mutex);
    state_->pending = PendingSignIn{cancelled, deadline};
  }
  // The poller is detached and holds the state by shared pointer, so it does not depend on this
  // object staying alive.
  state_->runtime->spawn(poll_sign_in_flow(state_, *flow_id, cancelled, deadline));
  co_return LoginStart{*login_url, expires_in};
}

LoginStatus AiBackend::get_login_status() {
  const std::uint64_t now = state_->client.clock->now();
  // A session outranks a pending flow, whose record is then no longer needed.
  if (state_->session_copy()) {
    state_->clear_pending_sign_in();
    return {LoginStatus::Kind::logged_in, 0};
  }
  std::lock_guard lock(state_->sign_in_mutex);
  if (!state_->pending) return {};
  // The poller stops once the clock reaches the deadline, and this test uses the same limit: at
  // 1600 of 1600 the flow is over and its record is dropped below.
  if (state_->pending->deadline > now) {
    return {LoginStatus::Kind::pending_browser, state_->pending->deadline};
  }
  state_->pending.reset();
  return {};
}

void AiBackend::cancel_account_login() {
  // The pending record holds the flag that the poller watches, so the cancel has to come before
  // the record is cleared.
  state_->cancel_pending_sign_in();
  state_->clear_pending_sign_in();
}

platform::Task<std::expected<void, AiError>> AiBackend::sign_out_account() {
  identity_change_reset();
  std::shared_ptr<AccountState> state = state_;
  // Waiting here lets a running ticket exchange or refresh finish first, so the session it leaves
  // behind is the one removed below.
  auto guard = co_await state->account_lock.acquire();
  state->cancel_pending_sign_in();
  state->clear_pending_sign_in();
  // The session goes from memory before the store is touched, so the user counts as signed out
  // whatever the removal does.
  state->set_session(std::nullopt);
  const AccountClient* client = &state->client;
  auto forget = [client] {
    // A missing entry or a store failure still signs out.
    (void)client->secrets->remove(stored_session_account(client->origin));
    return 0;
  };
  co_await state->runtime->blocking(std::move(forget));
  co_return std::expected<void, AiError>();
}

platform::Task<std::expected<AccountProfile, AiError>> AiBackend::get_account_profile() {
  std::shared_ptr<AccountState> state = state_;
  // Held until the profile is complete, because this call may save, rotate and reload the session,
  // and a sign-out in between would be undone.
  auto guard = co_await state->account_lock.acquire();
  auto session = state->session_copy();
  if (!session) co_return std::unexpected(ai_error_new("NEEDS_REAUTH", "请重新登录"));
  const AccountClient* client = &state->client;
  if (state->session_is_unsaved()) {
    // The who-am-I prefers the stored copy: it must hold the kept pair first.
    auto save = [client, kept = *session] { return save_stored_session(*client, kept); };
    auto saved = co_await state->runtime->blocking(std::move(save));
    // With the save failed, the stored copy may still be an older pair, so the call ends here
    // without asking the service.
    if (!saved) {
      co_return std::unexpected(
          ai_error_new("AI_ACCOUNT", saved.error().code + ": " + saved.error().message));
    }
    state->set_session(*session);
  }
  auto me = co_await fetch_account_me(state->client, *session, keeper(state));
  if (!me) {
    co_return std::unexpected(
        ai_error_new("AI_ACCOUNT", me.error().code + ": " + me.error().message));
  }
  // The profile request may have changed the stored session, for instance by adding the user id,
  // so memory is brought in line with the store. If nothing can be loaded, the session in memory
  // stays as it is.
  auto load = [client] { return load_stored_session(*client); };
  auto stored = co_await state->runtime->blocking(std::move(load));
  if (stored) state->set_session(std::move(*stored));
  AccountProfile profile;
  const json::Value* bound = hooks_member(*me, "email_bound");
  // A missing or non-boolean value counts as not bound.
  profile.email_bound = bound && bound->is_boolean() && bound->get<bool>();
  profile.portal_url = hooks_string(*me, "portal_url");
  // An unacceptable link is dropped and the rest of the profile is kept. The portal may use
  // loopback http if that is enabled, the avatar may not.
  if (profile.portal_url && !is_acceptable_link(*profile.portal_url, state->allow_loopback_http)) {
    profile.portal_url.reset();
  }
  profile.email = hooks_string(*me, "email");
  profile.display_name = hooks_string(*me, "display_name");
  profile.avatar_url = hooks_string(*me, "avatar_url");
  if (profile.avatar_url && !is_acceptable_link(*profile.avatar_url, false)) {
    profile.avatar_url.reset();
  }
  co_return profile;
}

platform::Task<std::expected<void, AiError>> AiBackend::learn_session_user_id() {
  std::optional<StoredSession> session = state_->session_copy();
  // Without a session, or with the id already known, there is nothing to learn and the call
  // succeeds without a request.
  if (!session || !session->user_id.empty()) co_return std::expected<void, AiError>{};
  // The who-am-I fills the id into the stored and the in-memory session.
  auto profile = co_await get_account_profile();
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return std::expected<void, AiError>{};
}

platform::Task<std::expected<ManagedStatus, AiError>> AiBackend::get_managed_status() {
  // Awaiting here keeps the temporary client alive until the answer is in. Returning the inner
  // task directly would destroy the client at the end of the statement.
  co_return co_await managed::get_managed_status(managed::new_managed_client(state_));
}

platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>>
AiBackend::get_voice_disclosures() {
  co_return co_await voice::get_voice_disclosures(managed::new_managed_client(state_));
}

platform::Task<std::expected<std::string, AiError>> AiBackend::finish_voice_capture(
    std::string id) {
  // The ports live in this coroutine's frame and so last until the awaited call has finished.
  const voice::TranscribePorts ports{state_, voice_.epoch, voice_upload_limit_};
  co_return co_await voice::finish_voice_capture(ports, voice_.slot, std::move(id));
}

void AiBackend::report_product_activity(std::string_view channel, std::string_view platform,
                                        std::string_view version) {
  ai::report_product_activity(state_, channel, platform, version);
}

platform::Task<std::expected<TranslationPreference, AiError>>
AiBackend::translation_preference_hook(std::optional<bool> desired) {
  std::shared_ptr<AccountState> state = state_;
  // text_transform_ports hands out the same lock, so a preference sync and a text transform share
  // one queue wherever both take it.
  auto synced = co_await sync_translation_preference(state, translation_sync_lock_, desired);
  co_return synced;
}

namespace {

// What a text transform reads of this back end, which outlives it.
TextTransformPorts text_transform_ports(AiBackend& back_end) {
  // The lock, the object and the callback all refer to the back end without owning it, so a
  // transform must be finished before the back end is destroyed.
  return {back_end.state(), &back_end.translation_sync_lock(), &back_end,
          [&back_end] { return back_end.back_end(); }};
}

}  // namespace

platform::Task<std::expected<TextResult, AiError>> AiBackend::transform_text_hook(
    TextRequest request) {
  auto outcome =
      co_await transform_text(text_transform_ports(*this), std::nullopt, std::move(request));
  co_return outcome;
}

platform::Task<std::expected<TextResult, AiError>> AiBackend::transform_text_hook2(
    std::string mailbox_id, TextRequest request) {
  auto outcome = co_await transform_text(text_transform_ports(*this), std::move(mailbox_id),
                                         std::move(request));
  co_return outcome;
}

std::expected<PhishReply, AiError> AiBackend::review_phishing(std::optional<std::string> message_id,
                                                              std::string subject,
                                                              std::string body) {
  // The host installation is passed on as it is and can be null when no host has been configured.
  return review_phishing_by_model(*this, back_end(), host_installation(), std::move(message_id),
                                  std::move(subject), std::move(body));
}

}  // namespace kiv::ai
