// One product call inside an open session, from its inputs to its outcome:
// budget checks, the prompt from the pack's layers, the call's content and
// display overlay, then rounds of provider requests through the host (with
// an idempotency key and re-sends after an expired authorization only),
// reply classification, usage accounting and, in a tool session, tool rounds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv-core-app-server/product_failure.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-runtime/model_history.h"
#include "kiv-core-runtime/session.h"

namespace kiv::runtime {

enum class TurnMode { Text, Structured, ToolSession };

// "single" or "tool_session": sent to the host and mixed into the key.
std::string_view operation_label(TurnMode mode);

enum class ContentSource { task, retrieval, mail_data };
std::string_view content_source_name(ContentSource source);
std::optional<ContentSource> content_source_from_name(std::string_view name);

struct TurnInput {
  std::optional<std::string> overlay;
  std::uint64_t context_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint64_t l2_tokens = 0;
  SharedAudit audit;
  std::string content;
  ContentSource source = ContentSource::task;
  std::uint32_t max_output_tokens = 0;
};

struct ToolUse {
  std::string tool;
  std::string call_id;
  bool succeeded = false;
  bool operator==(const ToolUse&) const = default;
};

struct TurnSuccess {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::string text;
  std::vector<ToolUse> tools;
  std::uint64_t tool_rounds = 0;
};

using TurnOutcome = std::expected<TurnSuccess, core::ProductFailure>;

// What one product call keeps between its rounds.
struct TurnState {
  ModelHistory conversation;
  std::vector<model::ModelTool> tool_definitions;
  tools::CallIdSet seen_call_ids;
  std::uint64_t rounds = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::vector<ToolUse> tools;
  SharedAudit audit;
};

// {"source":…,"content":…}, members in this order, no white space.
std::string l2_context_text(ContentSource source, std::string_view content);

TurnOutcome run_turn(ProductSession& session, TurnInput input, TurnMode mode);
TurnOutcome run_tool_session_turn(ProductSession& session, TurnInput input);

// The tool calls of one provider answer: all checked before any runs, the
// answer recorded, each dispatched and its result appended as a tool item.
std::optional<core::ProductFailure> run_tool_round(ProductSession& session, TurnState& state,
                                                   const model::ProviderReply& decoded);

// The content of a tool item: {"error"?,"output","request_id","status","tool","truncated"}.
std::string tool_result_content(std::string_view call_id, std::string_view tool, bool ok,
                                std::string_view error, const json::Value& result);

inline constexpr std::size_t kMaxToolOutputBytes = 100000;

}  // namespace kiv::runtime
