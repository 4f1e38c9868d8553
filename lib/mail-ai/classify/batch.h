// Batch classification: label rules decide first, in list order; what no
// rule decides goes to the summarizer model in chunks of ten, one
// structured request per chunk, and a chunk whose answer does not name each
// of its messages exactly once with one of the four classes stays
// unlabelled. Writing the labels is the caller's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/classify/mailbox_scope.h"
#include "mail-ai/classify/outcome.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/model_config.h"
#include "mail-core/store/labels.h"

namespace kiv::ai {

inline constexpr std::string_view kClassifyOperation = "classify_batch";
inline constexpr std::string_view kClassifyBadRuleOperation = "classify:bad-rule-dropped";
inline constexpr std::string_view kClassifyInstruction = "你是邮件分类器，只输出 JSON。";
inline constexpr std::size_t kClassifyChunkSize = 10;
inline constexpr std::size_t kClassifyPreviewChars = 200;
inline constexpr Budget kClassifyBudget{8192, 2048, 2048, 4096};

// What the engine reaches outside itself; the back end fills them with its
// snapshot, installation, operation start, core call and privacy log, and
// tests with their own.
struct ClassifyPorts {
  // The summarizer slot's configuration, read once per chunk.
  std::function<std::expected<mail::SlotConfig, AiError>()> snapshot;
  // The installation's account port; nullptr while the AI host
  // installation is not configured.
  std::function<const AiMailboxSource*()> accounts;
  // One AI operation on the summarizer slot for one mailbox.
  std::function<std::expected<AiCallContext, AiError>(const mail::SlotConfig&,
                                                      std::string_view account)>
      begin;
  // One structured completion in that operation.
  std::function<std::expected<std::string, AiError>(const AiCallContext&, std::string_view,
                                                    std::string_view, const Budget&)>
      complete;
  std::function<void(std::uint8_t kind, std::string_view operation, std::uint64_t count,
                     std::string detail)>
      record;
};

// The ports of a back end without an AI host: the summarizer slot and the
// privacy log of `settings`, no mailboxes, and every model request refused
// with "AI_HOST". `settings` outlives the ports.
ClassifyPorts hostless_classify_ports(AiSettingsSource& settings);

// One prompt line per message: "- id=… | from=… | subject=… | preview=… |
// attachment=yes|no". The mail's fields are kept on one line, their prompt
// tags made harmless and the preview cut to 200 characters; the id is the
// store's own and goes as it is, since the model has to give it back.
std::string classify_message_line(const store::ClassifyCandidate& candidate);

// "<content>\n" + the task text with the lines of the chunk + "\n</content>".
std::string classify_chunk_data(const std::vector<const store::ClassifyCandidate*>& chunk);

// The model's verdicts for a chunk in the chunk's order, or nothing when
// the answer is unusable: the stretch from the first "{" to the last "}"
// must be one `BatchReply` {items: [{id, class}]} (other members ignored,
// a repeated one refused) naming each id of the chunk exactly once with a
// class that, trimmed, is one of the four exact names.
std::optional<std::vector<store::MessageClass>> read_batch_reply(
    std::string_view answer, const std::vector<std::string_view>& chunk_ids);

// The rule pass alone: the outcome of each candidate a rule decides (in
// candidate order), the indexes of the others, and how many rules were
// dropped because their pattern does not compile.
struct RulePass {
  std::vector<LabelOutcome> outcomes;
  std::vector<std::size_t> pending;
  std::size_t dropped = 0;
};
RulePass apply_label_rules(const std::vector<store::ClassifyCandidate>& candidates,
                           std::vector<store::LabelRule> rules);

// The engine. The rule outcomes in candidate order, then the model's chunk
// by chunk. A failed model request or an unusable answer leaves only its
// chunk unlabelled; a missing configuration or installation, a message
// outside the authorized mailboxes, a chunk across two mailboxes, a failed
// operation start or a revoked initiating scope fail the whole call.
// `carried`, when given, gets the ids of every chunk whose model request
// may have reached a model (it answered, or the host journalled it as
// sent), whatever came of it, also when the call fails; a chunk whose
// request never left is not among them. Blocks on the model: run it on the
// blocking pool.
std::expected<std::vector<LabelOutcome>, AiError> classify_batch(
    const ClassifyPorts& ports, std::vector<store::ClassifyCandidate> candidates,
    std::vector<store::LabelRule> rules, std::optional<Scope> scope,
    std::vector<std::string>* carried = nullptr);

}  // namespace kiv::ai
