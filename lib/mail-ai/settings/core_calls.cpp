/*
 * Turns a slot's model configuration into a call context ready to run, or into a refusal. The
 * provider is built first, from the signed-in session or from the user's stored key; then consents
 * are checked for the mailboxes the call covers, an execution is created and the call is filled
 * in. One CoreHostConfig passes through these steps and collects the credentials, the accepted
 * review ids and a guard that can repeat the consent checks. The connection test runs the same
 * preparation with no mailboxes and then sends one fixed prompt.
 */
#include "mail-ai/settings/core_calls.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/redact.h"
#include "base/text.h"
#include "mail-ai/account/account_state.h"
#include "mail-ai/settings/endpoint.h"

namespace kiv::ai {

// Slot and provider id together name the entry, so the same provider can hold a different key in
// each slot.
std::string provider_key_account(ModelSlot slot, std::string_view provider_id) {
  return "ai." + std::string(model_slot_name(slot)) + "." + std::string(provider_id);
}

std::string provider_key_origin_account(ModelSlot slot, std::string_view provider_id) {
  return "ai-origin." + std::string(model_slot_name(slot)) + "." + std::string(provider_id);
}

namespace preparation {

AiError invalid(std::string_view message) { return ai_error_new("INVALID_ARGUMENT", message); }
AiError consent_policy() { return ai_error_new("AI_GOOGLE_DATA_POLICY", kGmailConsentPolicy); }
AiError host_not_configured() { return ai_error_new("AI_HOST", kHostNotConfigured); }

// The reference points into `record` and is valid only while that lives. The assistant slot, and a
// value outside the enum, end at the last line.
const mail::SlotConfig& consent_of(const mail::AiConfig& record, ModelSlot slot) {
  switch (slot) {
    case ModelSlot::summarizer:
      return record.summarizer;
    case ModelSlot::embedding:
      return record.embedding;
    case ModelSlot::assistant:
      break;
  }
  return record.assistant;
}

bool holds(const std::vector<std::string>& list, const std::string& id) {
  return std::ranges::find(list, id) != list.end();
}

// Holds the execution for as long as the core host may refresh for it.
class ExecutionCredentialSource final : public ManagedCredentialSource {
 public:
  ExecutionCredentialSource(std::shared_ptr<ManagedCredentialSource> session,
                            std::shared_ptr<ExecutionContext> context)
      : session_(std::move(session)), context_(std::move(context)) {}
  std::expected<std::string, std::string> get_managed_access_token() override {
    return session_->get_managed_access_token();
  }
  std::expected<std::string, std::string> refresh_managed_credentials(
      const std::string& last_token) override {
    return session_->refresh_managed_credentials(last_token);
  }

 private:
  std::shared_ptr<ManagedCredentialSource> session_;
  std::shared_ptr<ExecutionContext> context_;
};

// What both ways of building a provider yield. The protocol is kept beside the binding because it
// goes into the call, not into the host configuration.
struct Provider {
  CoreHostConfig binding;
  std::string protocol;
};

// Precondition: the execution runtime and its session store are set. The slot configuration's URL
// and format play no part: the origin comes from the session store's client and the protocol is
// fixed.
std::expected<Provider, AiError> managed_provider(const PreparationPorts& back_end) {
  auto session = back_end.execution->sessions->session_copy();
  if (!session) return std::unexpected(ai_error_new("AUTH_INVALID_TOKEN", kSignInFirst));
  // Trailing slashes are cut so that the slashes between origin and path come from kManagedPath
  // alone; an origin ending in "//" loses both.
  std::string_view origin = back_end.execution->sessions->client.origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  auto endpoint = validate_endpoint(std::string(origin) + std::string(kManagedPath));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return Provider{new_managed_provider(std::move(endpoint->origin), std::move(endpoint->base_path),
                                       session->access_token),
                  "openai_chat"};
}

AiError keychain_unavailable(std::string_view why) {
  return ai_error_new("AI_UNAVAILABLE", std::string(kKeychainUnavailable) + std::string(why));
}

// The key's first use binds it to this origin; a later use with another
// origin is refused as if no key were stored, so the key never leaves for
// a host the user did not give it to. One binding at a time in this process.
std::optional<AiError> bind_key_to_origin(const SecretPort& secrets, ModelSlot slot,
                                          std::string_view provider_id, std::string_view origin) {
  // One lock for all slots and providers. Without it two first uses of a key could both find no
  // binding and each store its own origin.
  static std::mutex binding;
  std::lock_guard lock(binding);
  const std::string account = provider_key_origin_account(slot, provider_id);
  auto bound = secrets.get(account);
  // A key stored before keys were bound has no binding entry, and the
  // store asks the platform keyring about entries it has no record of; no
  // keyring ever held a binding, so a keyring that fails to answer (locked)
  // only means there is none: the absence is recorded. (The key itself was
  // read from the store just before, so the store's own file is readable.)
  if (!bound) {
    if (secrets.remove(account)) bound = secrets.get(account);
    if (!bound) return keychain_unavailable(bound.error());
  }
  // Blank text counts as no binding and is overwritten below. Whole texts are compared, so the
  // caller must pass the origin as validate_endpoint gives it, not the configured URL.
  if (*bound && !text::is_blank(**bound)) {
    if (**bound == origin) return std::nullopt;
    return invalid(kConfigureKey);
  }
  if (auto set = secrets.set(account, origin); !set) return keychain_unavailable(set.error());
  return std::nullopt;
}

std::expected<Provider, AiError> own_key_provider(const PreparationPorts& back_end, ModelSlot slot,
                                                  const mail::SlotConfig& config) {
  if (text::is_blank(config.baseUrl) || text::is_blank(config.format)) {
    return std::unexpected(invalid(kChooseProvider));
  }
  const auto& secrets = back_end.execution->sessions->client.secrets;
  if (!secrets) return std::unexpected(keychain_unavailable("no credential store"));
  auto stored = secrets->get(provider_key_account(slot, config.providerId));
  if (!stored) return std::unexpected(keychain_unavailable(stored.error()));
  if (!*stored || text::is_blank(**stored)) return std::unexpected(invalid(kConfigureKey));
  // The trimmed text is both what is registered with redact and what the provider receives, so the
  // two cannot differ.
  const std::string key(text::trim(**stored));
  redact::hold_secret(key);
  auto endpoint = validate_endpoint(config.baseUrl);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (config.format != "openai_chat" && config.format != "openai_responses" &&
      config.format != "anthropic_messages") {
    return std::unexpected(invalid("不支持的协议格式 `" + config.format + "`"));
  }
  // Bound only after the URL and the format have passed, so a rejected configuration leaves no
  // binding behind.
  if (auto refused = bind_key_to_origin(*secrets, slot, config.providerId, endpoint->origin)) {
    return std::unexpected(std::move(*refused));
  }
  return Provider{
      new_byok_provider(std::move(endpoint->origin), std::move(endpoint->base_path), key),
      config.format};
}

// Steps 8 and 9: the managed service's authorisations and the mailboxes'
// consents; the binding keeps the review ids every mailbox accepted.
std::optional<AiError> check_consents(const PreparationPorts& back_end, std::string_view operation,
                                      ModelSlot slot, const mail::SlotConfig& config,
                                      const std::vector<std::string>& mailboxes,
                                      CoreHostConfig& binding) {
  // A probe returns before the mailbox consents and gets no send guard. Of the managed checks it
  // only runs the loading of the review ids, and for it an empty list is allowed.
  const bool probe = operation == kProbeOperation;
  const bool managed = binding.authorization == "managed";
  const AiHostInstallation* host = back_end.execution->host();
  if (managed) {
    if (!probe) {
      if (!host) return host_not_configured();
      // Without an account source this counts as ready. An error from the source is answered like
      // a missing authorisation.
      auto ready = host->account_source ? host->account_source->gmail_agent_ready()
                                        : std::expected<bool, std::string>(true);
      if (!ready || !*ready) return ai_error_new("GMAIL_AGENT_AUTH_REQUIRED", kEnableGmailAi);
    }
    auto current = back_end.config->get_ai_config();
    if (!current) return std::move(current.error());
    binding.data_review_ids = current->cloudDataReviews;
    if (!probe && binding.data_review_ids.empty()) {
      return ai_error_new("AI_CLOUD_DATA_CONSENT", kConfirmCloudData);
    }
  }
  if (probe) return std::nullopt;
  if (!host) return host_not_configured();
  std::vector<std::string> consented;
  for (const std::string& mailbox : mailboxes) {
    // With no source, `consented` stays empty and the guard built below passes at once, since its
    // check returns early without accounts.
    if (!host->account_source) break;
    auto record = host->account_source->gmail_ai_consent_for_mailbox(mailbox);
    if (!record) return consent_policy();
    // An empty record does not restrict this call. The mailbox must stay out of the guard's list,
    // because the guard takes an empty record for a changed consent.
    if (!*record) continue;
    if (!(consent_of(**record, slot) == config)) return consent_policy();
    // Keeps the intersection: from ids a, b and c, with one mailbox that accepted a and b and
    // another that accepted b and c, only b is left.
    std::erase_if(binding.data_review_ids,
                  [&](const std::string& id) { return !holds((*record)->cloudDataReviews, id); });
    consented.push_back(mailbox);
  }
  // Mailboxes may each have accepted some reviews and still share none; a managed call is then
  // refused.
  if (managed && !consented.empty() && binding.data_review_ids.empty()) return consent_policy();
  auto check = std::make_shared<MailboxConsentCheck>(
      std::move(consented), config, binding.data_review_ids, host->account_source, managed, slot);
  // Run once here so that a call the guard would refuse is not prepared at all. This also catches
  // paused Gmail OAuth AI, which the steps above do not look at. The guard's own reason is
  // replaced by the policy error.
  if (check->check()) return consent_policy();
  binding.send_guard = std::move(check);
  return std::nullopt;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace preparation

MailboxConsentCheck::MailboxConsentCheck(std::vector<std::string> mailboxes,
                                         mail::SlotConfig slot_config,
                                         std::vector<std::string> data_reviews,
                                         std::shared_ptr<const AiMailboxSource> accounts,
                                         bool managed, ModelSlot slot)
    : mailboxes_(std::move(mailboxes)),
      slot_config_(std::move(slot_config)),
      data_reviews_(std::move(data_reviews)),
      accounts_(std::move(accounts)),
      managed_(managed),
      slot_(slot) {}

// Returns the reason for a refusal, or nothing when the call may go on. The account source is
// asked afresh on each run, so a consent withdrawn after the preparation shows at the next one.
std::optional<std::string> MailboxConsentCheck::check() {
  if (!accounts_) return std::nullopt;
  auto paused = accounts_->gmail_oauth_ai_paused();
  if (!paused) return paused.error();
  if (*paused) return std::string("Gmail OAuth AI is currently paused");
  if (managed_) {
    auto ready = accounts_->gmail_agent_ready();
    if (!ready) return ready.error();
    if (!*ready) return std::string("Gmail OAuth agent authorization is required");
  }
  for (const std::string& mailbox : mailboxes_) {
    auto record = accounts_->gmail_ai_consent_for_mailbox(mailbox);
    if (!record) return record.error();
    // Here an empty record is a refusal, unlike in check_consents: each mailbox in this list had a
    // record when the guard was built.
    if (!*record || !(preparation::consent_of(**record, slot_) == slot_config_)) {
      return std::string("Gmail AI consent changed");
    }
    // The ids fixed at preparation must all still be in the record; ids added there since do not
    // matter.
    for (const std::string& id : data_reviews_) {
      if (!preparation::holds((*record)->cloudDataReviews, id))
        return std::string("Gmail AI consent changed");
    }
  }
  return std::nullopt;
}

CoreHostConfig new_byok_provider(std::string origin, std::string base_path, std::string api_key) {
  CoreHostConfig binding;
  binding.authorization = "byok";
  binding.origin = std::move(origin);
  binding.base_path = std::move(base_path);
  binding.api_key = std::move(api_key);
  return binding;
}

CoreHostConfig new_managed_provider(std::string origin, std::string base_path,
                                    std::string access_token) {
  CoreHostConfig binding;
  binding.authorization = "managed";
  binding.origin = std::move(origin);
  binding.base_path = std::move(base_path);
  binding.product_key = "mail";
  binding.managed_token = std::move(access_token);
  return binding;
}

std::shared_ptr<ManagedCredentialSource> new_managed_credential_source(
    const PreparationPorts& back_end, std::shared_ptr<ExecutionContext> context) {
  return std::make_shared<preparation::ExecutionCredentialSource>(
      session_credential_source(back_end.execution->sessions), std::move(context));
}

std::expected<AiCallContext, AiError> prepare_ai_execution(
    const PreparationPorts& back_end, std::string_view operation, ModelSlot slot,
    const mail::SlotConfig& config, const std::vector<std::string>& mailboxes) {
  ExecutionRuntime& runtime = *back_end.execution;
  // 1-2. The epoch and the principal this preparation starts under.
  const std::uint64_t epoch = runtime.registry.epoch.load();
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  // 3. A model must be chosen, whoever serves it.
  if (text::is_blank(config.modelId)) return std::unexpected(preparation::invalid(kChooseModel));
  // 4-6. The provider, with its credentials.
  auto provider = config.providerId == mail::kManagedProviderId
                      ? preparation::managed_provider(back_end)
                      : preparation::own_key_provider(back_end, slot, config);
  if (!provider) return std::unexpected(std::move(provider.error()));
  CoreHostConfig& binding = provider->binding;
  // 7. Provider requests go through the core host's own client, trusting
  // only the given CA when there is one.
  binding.trust_anchor = back_end.trust_anchor;
  // 8-9. Authorisations and consents.
  if (auto refused =
          preparation::check_consents(back_end, operation, slot, config, mailboxes, binding)) {
    return std::unexpected(std::move(*refused));
  }
  // 10-11. The context, dropped when the identity moved meanwhile.
  auto context =
      create_execution_context(back_end.execution, "operation:" + std::string(operation), {});
  if (!context) return std::unexpected(std::move(context.error()));
  // The epoch must not have moved since the start, and the new context must belong to the
  // principal resolved then. Otherwise the credentials and consents gathered above could belong to
  // another identity than the execution.
  if (runtime.registry.epoch.load() != epoch || (*context)->scope.principal != *principal) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kChangedDuringSetup));
  }
  // 12. Managed: the session's tokens, refreshed for this execution.
  if (binding.authorization == "managed") {
    // Set only now because it needs the context, which does not exist while the provider is built.
    // It takes its own share of the context; the original pointer is moved into the call further
    // down.
    binding.credential_source = new_managed_credential_source(back_end, *context);
  }
  // 14. The core and the journal come with the installation.
  const AiHostInstallation* host = runtime.host();
  if (!host || !back_end.package) return std::unexpected(preparation::host_not_configured());
  binding.package = back_end.package;
  // 13. The wire settings.
  AiCallContext call;
  call.host_config = std::move(binding);
  call.protocol = std::move(provider->protocol);
  call.model = config.modelId;
  call.response_mode = back_end.response_mode.value_or("json");
  call.scope = (*context)->scope;
  call.operation = std::string(operation);
  call.journal = host->journal;
  call.execution = std::move(*context);
  return call;
}

std::expected<ConnectionTestResult, AiError> test_model_connection(const PreparationPorts& back_end,
                                                                   ModelSlot slot,
                                                                   const mail::SlotConfig& config) {
  // All four fields are demanded even for the managed provider, whose preparation reads neither
  // the URL nor the format.
  if (config.providerId.empty() || config.modelId.empty() || config.baseUrl.empty() ||
      config.format.empty()) {
    return std::unexpected(preparation::invalid(kProbeIncomplete));
  }
  if (slot == ModelSlot::embedding) {
    return std::unexpected(ai_error_new(kAiNotAvailable, kAiModuleNotBuilt));
  }
  auto prepared = prepare_ai_execution(back_end, kProbeOperation, slot, config, {});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The clock starts after the preparation, so the latency covers the model call alone.
  const auto started = std::chrono::steady_clock::now();
  auto answer = complete_text(*prepared, kProbeInstruction, kProbeData, kCompletionBudget);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ConnectionTestResult result;
  result.latency_ms = preparation::whole_ms(elapsed);
  // A failed model call is still a completed test: its error becomes the detail text as "CODE:
  // message". Only refusals before the call are returned as errors.
  result.ok = answer.has_value();
  result.detail =
      answer ? std::string(kProbeSucceeded) : answer.error().code + ": " + answer.error().message;
  return result;
}

}  // namespace kiv::ai
