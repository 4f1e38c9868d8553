// One model operation on its own core: start it, open a session, run one
// product call ("text/complete", "structured/complete" or "tool/session")
// with the core's requests answered meanwhile, record the core's audit in
// the journal and shut the core down.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/dispatch.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/corehost/scope.h"

namespace kiv::ai {

inline constexpr std::string_view kOutcomeNotSaved = "Cannot save model or effect outcome";

// What the AI settings layer prepares for one model call.
struct AiCallContext {
  CoreHostConfig host_config;
  std::string protocol;  // openai_chat, openai_responses, anthropic_messages
  std::string model;
  std::string response_mode;  // json or sse
  Scope scope;
  std::string operation;
  std::shared_ptr<ExecutionJournal> journal;
  std::shared_ptr<ExecutionContext> execution;
  // The call's outcome facts are durable when it returns. A caller of
  // several calls clears it and settles the journal once after the last:
  // each call's dispatch makes the facts before it durable meanwhile.
  bool settle_facts = true;
};

struct ToolDeclaration {
  std::string name;
  std::string description;
  json::Value parameters_schema;
};

struct Budget {
  std::int64_t context_tokens = 0;
  std::int64_t reserved_output_tokens = 0;
  std::int64_t max_output_tokens = 0;
  std::int64_t l2_tokens = 0;
};

inline constexpr Budget kCompletionBudget{8192, 2048, 2048, 4096};
inline constexpr Budget kToolSessionBudget{32768, 4096, 4096, 24576};

struct CoreSession {
  std::string session_id;
  Scope scope;
  CoreConnectionPtr connection;
};

struct CoreCallResult {
  std::string text;
  std::optional<json::Value> audit;
  std::uint64_t tool_rounds = 0;
};

struct CoreRejection {
  std::string state = "rejected";
  std::string reason;
  std::optional<std::string> request_ref;
  std::optional<json::Value> audit;
};

using CoreCallOutcome = std::variant<CoreCallResult, CoreRejection>;

std::expected<CoreSession, AiError> open_core_session(const AiCallContext& context,
                                                      const std::vector<ToolDeclaration>& tools,
                                                      std::uint64_t max_tool_rounds);

// The session/open params (without the session itself; for tests too).
json::Value session_open_params(const AiCallContext& context,
                                const std::vector<ToolDeclaration>& tools,
                                std::uint64_t max_tool_rounds);

json::Value build_product_call_params(const CoreSession& session, std::string_view source,
                                      std::string_view content, const Budget& budget);
CoreCallResult parse_core_call_result(const json::Value& result);
CoreRejection parse_core_rejection(std::string_view error_text);
AiError core_rejection_error(const CoreRejection& rejection);

// The core's texts of two refusals the host tells in its own words.
inline constexpr std::string_view kAuthRefreshLimitReason = "auth refresh limit reached";
inline constexpr std::string_view kToolNotGrantedReason =
    "domain tool is ungranted or arguments violate schema";

// A product call's refusal as the user can act on it: a provider request
// that never reached the provider (cannot connect, untrusted certificate,
// connect time limit), an own key the provider refused, a model answer that
// broke the tool protocol. Nothing for every other refusal.
std::optional<AiError> plain_call_failure(const CoreRejection& rejection,
                                          const UnsentExchanges& unsent,
                                          std::string_view authorization);

// "shutdown", end of input, grace period, release.
void close_core_after_call(CoreSession session);

// "<instruction>\n…\n</instruction>\n<data>\n…\n</data>".
std::string completion_content(std::string_view instruction, std::string_view data);

std::expected<std::string, AiError> complete_text(const AiCallContext& context,
                                                  std::string_view instruction,
                                                  std::string_view data, const Budget& budget);

std::expected<std::string, AiError> complete_structured(const AiCallContext& context,
                                                        std::string_view instruction,
                                                        std::string_view data,
                                                        const Budget& budget);

// The assistant's turn: its tools, its conversation text, its executor.
std::expected<CoreCallResult, AiError> run_tool_session(const AiCallContext& context,
                                                        const std::vector<ToolDeclaration>& tools,
                                                        std::string_view conversation,
                                                        DomainDispatcher& executor,
                                                        const Budget& budget = kToolSessionBudget);

// Writes the core's audit into the journal records of the call's host
// requests (durable before it returns unless the context defers it), then
// hands back the result or the refusal's error.
std::expected<CoreCallResult, AiError> record_core_call_facts(const AiCallContext& context,
                                                              CoreCallOutcome outcome);

}  // namespace kiv::ai
