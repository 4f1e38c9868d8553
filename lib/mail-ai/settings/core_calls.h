// Everything an AI operation decides before a model request is built: the
// principal, the provider of the chosen slot and its credentials, the
// mailbox consents, and the registered execution context. The answer is
// the call context the core host runs with. Also the connection probe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/account/client.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/settings/model_slot.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

inline constexpr std::string_view kChooseModel = "请先选择模型";
inline constexpr std::string_view kChooseProvider = "请先选择服务商与端点";
inline constexpr std::string_view kKeychainUnavailable = "钥匙串不可用：";
inline constexpr std::string_view kConfigureKey = "请先配置所选模型的 API Key";
inline constexpr std::string_view kSignInFirst = "请先登录 KIV 账号";
inline constexpr std::string_view kEnableGmailAi = "请先启用 Gmail AI 授权";
inline constexpr std::string_view kConfirmCloudData = "请先在 AI 设置中确认云端邮件处理说明";
inline constexpr std::string_view kGmailConsentPolicy =
    "Gmail AI requires consent for this mailbox and the current model";
inline constexpr std::string_view kChangedDuringSetup = "Authorization changed during call setup";
inline constexpr std::string_view kManagedNeedsNoKey = "KIV 托管使用登录会话，无需 API Key";
inline constexpr std::string_view kManagedPath = "/api/v1/products/managed/v1";

inline constexpr std::string_view kProbeOperation = "test_connection";
inline constexpr std::string_view kProbeInstruction = "Reply with the single word: pong.";
inline constexpr std::string_view kProbeData = "<content>\nconnectivity-probe\n</content>";
inline constexpr std::string_view kProbeSucceeded = "连接成功";
inline constexpr std::string_view kProbeIncomplete = "请先选择服务商、模型与端点，再测试连接";

// The credential entries of a provider's key in one slot: the key itself
// ("ai.<slot>.<provider id>"), and the origin of the endpoint it was first
// used with ("ai-origin.<slot>.<provider id>"), set by the first use and
// dropped whenever the key is set again. A key goes to no other origin: a
// changed endpoint asks for the key again.
std::string provider_key_account(ModelSlot slot, std::string_view provider_id);
std::string provider_key_origin_account(ModelSlot slot, std::string_view provider_id);

// The parts of the AI back end that a preparation reads.
struct PreparationPorts {
  // Registry, signed-in session holder (with the account client: the
  // service origin and the credential store) and the host installation.
  std::shared_ptr<ExecutionRuntime> execution;
  // The model configuration behind its lock.
  const AiSettingsSource* config = nullptr;
  // The core this program runs; nullptr until the private store opened.
  std::shared_ptr<const CorePackage> package;
  // Trust only this CA for provider https (tests).
  std::optional<std::filesystem::path> trust_anchor;
  // "json" when absent.
  std::optional<std::string> response_mode;
  // The back end's pending-draft store.
  std::shared_ptr<PendingDraftStore> drafts;
};

// Re-asked by the core host before every provider request of the
// execution: Gmail OAuth AI not paused, the agent authorization in place
// (managed), and each consented mailbox still consenting to this slot's
// configuration and every review id kept.
class MailboxConsentCheck final : public SendGuard {
 public:
  MailboxConsentCheck(std::vector<std::string> mailboxes, mail::SlotConfig slot_config,
                      std::vector<std::string> data_reviews,
                      std::shared_ptr<const AiMailboxSource> accounts, bool managed,
                      ModelSlot slot);
  std::optional<std::string> check() override;

 private:
  std::vector<std::string> mailboxes_;
  mail::SlotConfig slot_config_;
  std::vector<std::string> data_reviews_;
  std::shared_ptr<const AiMailboxSource> accounts_;
  bool managed_;
  ModelSlot slot_;
};

CoreHostConfig new_byok_provider(std::string origin, std::string base_path, std::string api_key);
CoreHostConfig new_managed_provider(std::string origin, std::string base_path,
                                    std::string access_token);

// The signed-in session's tokens for one execution, refreshed under the
// account lock; a rotated pair is kept in memory even when it cannot be
// saved.
std::shared_ptr<ManagedCredentialSource> new_managed_credential_source(
    const PreparationPorts& back_end, std::shared_ptr<ExecutionContext> context);

// `mailboxes`: those whose mail the operation sends to the model.
std::expected<AiCallContext, AiError> prepare_ai_execution(
    const PreparationPorts& back_end, std::string_view operation, ModelSlot slot,
    const mail::SlotConfig& config, const std::vector<std::string>& mailboxes);

// The connection probe: one tiny completion, timed around the call only.
std::expected<ConnectionTestResult, AiError> test_model_connection(const PreparationPorts& back_end,
                                                                   ModelSlot slot,
                                                                   const mail::SlotConfig& config);

}  // namespace kiv::ai
