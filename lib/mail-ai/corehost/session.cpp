/*
 * Runs a model operation from the start of its core to the shutdown. Opening a session binds the
 * scope, journal and cancel flag to a new connection, then asks the core for a session id. The
 * product call follows on that connection, and its result or refusal is recorded in the journal
 * before the core is closed. The public entry points share this path and differ in method, content
 * source, tool-round limit and dispatcher. Refusals are parsed into a state and reason, mapped to
 * an error, and sometimes replaced by a plainer one.
 */
#include "mail-ai/corehost/session.h"

#include "mail-ai/corehost/wire.h"

namespace kiv::ai {
namespace {

AiError core_unavailable() {
  return ai_error_new("AI_CORE", "Private core unavailable or pairing invalid");
}

// The path is tested first because at() throws on a missing one. A path leading through a
// non-object also gives null. The result points into the given value and must not outlive it.
const json::Value* pointer(const json::Value& value, const char* path) {
  const json::Value::json_pointer at(path);
  return value.contains(at) ? &value.at(at) : nullptr;
}

// A member of another type counts as absent, so callers keep their default instead of failing.
std::optional<std::string> pointer_string(const json::Value& value, const char* path) {
  const json::Value* found = pointer(value, path);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A call that fails once the operation is cancelled was ended by the
// cancel (the kill breaks the read): it reports the cancel, not the read.
CoreRejection rejection_of(const CoreConnection& connection, std::string_view error_text) {
  CoreRejection rejection = parse_core_rejection(error_text);
  if (connection.cancelled->load()) rejection.state = "cancelled";
  return rejection;
}

// What differs between the product calls. The round limit is fixed when the session opens; the
// method and source are used only by the call after it.
struct ProductCall {
  const char* method;
  std::string_view source;
  std::uint64_t max_tool_rounds;
};

// Each call gets its own session and core. If opening fails there is no outcome to record, and the
// error is returned as it is.
std::expected<CoreCallResult, AiError> run_product_call(const AiCallContext& context,
                                                        const ProductCall& call,
                                                        const std::vector<ToolDeclaration>& tools,
                                                        std::string_view content,
                                                        const Budget& budget,
                                                        DomainDispatcher& dispatcher) {
  auto session = open_core_session(context, tools, call.max_tool_rounds);
  if (!session) return std::unexpected(session.error());
  json::Value params = build_product_call_params(*session, call.source, content, budget);
  auto result = core_call(*session->connection, call.method, std::move(params), dispatcher);
  std::optional<CoreRejection> rejection;
  if (!result) rejection = rejection_of(*session->connection, result.error());
  // The rejection is copied, not moved, because it is compared and explained after the outcome has
  // been given away. A refusal is recorded just like a result, since the core may have made host
  // requests before it.
  CoreCallOutcome outcome =
      rejection ? CoreCallOutcome(*rejection) : CoreCallOutcome(parse_core_call_result(*result));
  auto recorded = record_core_call_facts(context, std::move(outcome));
  // The refusal itself (not a failure to record it) may have a plainer cause.
  if (!recorded && rejection && recorded.error() == core_rejection_error(*rejection)) {
    // The list of unsent exchanges belongs to the connection, so it is read before the session is
    // moved into the shutdown.
    if (auto plain = plain_call_failure(*rejection, *session->connection->unsent,
                                        context.host_config.authorization)) {
      recorded = std::unexpected(std::move(*plain));
    }
  }
  // Reached after success and refusal alike; what is returned no longer depends on the session.
  close_core_after_call(std::move(*session));
  return recorded;
}

}  // namespace

json::Value session_open_params(const AiCallContext& context,
                                const std::vector<ToolDeclaration>& tools,
                                std::uint64_t max_tool_rounds) {
  const CoreHostConfig& config = context.host_config;
  // One refresh is allowed only for managed authorization with a credential source. An own key, or
  // a managed setup without a source, gets 0.
  const std::uint64_t refreshes =
      config.authorization == "managed" && config.credential_source ? 1 : 0;
  json::Value params{{"scope", write_scope(context.scope)},
                     {"origin", config.origin},
                     {"provider",
                      {{"protocol", context.protocol},
                       {"model", context.model},
                       {"response_mode", context.response_mode}}},
                     {"authorization", config.authorization},
                     {"limits",
                      {{"max_tool_rounds", max_tool_rounds},
                       {"host_timeout_ms", std::uint64_t{300'000}},
                       {"max_auth_refreshes", refreshes}}}};
  // Without tools the member is left out altogether, not sent as an empty list.
  if (!tools.empty()) {
    json::Value list = json::Value::array();
    for (const auto& tool : tools) {
      list.push_back({{"name", tool.name},
                      {"description", tool.description},
                      {"parameters_schema", tool.parameters_schema}});
    }
    params["tools"] = std::move(list);
  }
  return params;
}

std::expected<CoreSession, AiError> open_core_session(const AiCallContext& context,
                                                      const std::vector<ToolDeclaration>& tools,
                                                      std::uint64_t max_tool_rounds) {
  auto spawned = spawn_core(context.host_config);
  if (!spawned) return std::unexpected(core_unavailable());
  CoreConnectionPtr connection = std::move(*spawned);
  // Set before the first call, because the core may send requests while the session opens, and
  // those without a scope or journal here get only a pending reply.
  connection->scope = context.scope;
  connection->operation = context.operation;
  connection->journal = context.journal;
  if (context.execution) {
    ExecutionContext& execution = *context.execution;
    // The flag is shared with the execution, so a cancel is seen by the loop that waits for a
    // provider and by the mapping of failed calls.
    connection->cancelled = execution.cancelled;
    {
      std::lock_guard lock(execution.registration);
      execution.process = connection->process;
    }
    // Checked after the process is registered: a cancel that came earlier found no process of this
    // core to stop, so it is carried out now. Testing before the registration would leave a gap in
    // which a cancel is missed.
    if (execution.cancelled->load()) cancel_core_execution(execution);
  }
  NoDomainDispatcher none;
  auto result = core_call(*connection, "session/open",
                          session_open_params(context, tools, max_tool_rounds), none);
  if (!result)
    return std::unexpected(core_rejection_error(rejection_of(*connection, result.error())));
  const std::string* id = json::find_string(*result, "session_id");
  if (!id) {
    // The state keeps its default, so the caller gets AI_LLM with "malformed session/open result
    // (rejected)".
    CoreRejection malformed;
    malformed.reason = "malformed session/open result";
    return std::unexpected(core_rejection_error(malformed));
  }
  {
    // From here on, a request of the core must carry this id to be accepted. The lock pairs with
    // the one taken when such a request reads it.
    std::lock_guard lock(connection->session_id->mutex);
    connection->session_id->value = *id;
  }
  return CoreSession{*id, context.scope, std::move(connection)};
}

// The scope is sent again beside the session id, taken from the session so that it equals the one
// the session was opened with.
json::Value build_product_call_params(const CoreSession& session, std::string_view source,
                                      std::string_view content, const Budget& budget) {
  return json::Value{{"session_id", session.session_id},
                     {"scope", write_scope(session.scope)},
                     {"source", std::string(source)},
                     {"content", std::string(content)},
                     {"budget",
                      {{"context_tokens", budget.context_tokens},
                       {"reserved_output_tokens", budget.reserved_output_tokens},
                       {"max_output_tokens", budget.max_output_tokens},
                       {"l2_tokens", budget.l2_tokens}}}};
}

// Reads leniently: a result that is no object gives empty text and 0 rounds, not an error. An
// audit that is present but null is kept as a JSON null, distinct from no audit.
CoreCallResult parse_core_call_result(const json::Value& result) {
  CoreCallResult out;
  if (!result.is_object()) return out;
  out.text = json::string_or(result, "text");
  if (const json::Value* rounds = json::find_member(result, "tool_rounds");
      rounds && rounds->is_number_unsigned()) {
    out.tool_rounds = rounds->get<std::uint64_t>();
  }
  if (const json::Value* audit = json::find_member(result, "audit")) out.audit = *audit;
  return out;
}

// Starts with the whole text as the reason and "rejected" as the state, then overwrites what the
// JSON offers. Plain text such as "read failed" stays a rejection with that reason;
// {"data":{"state":"pending_unknown","request_ref":"r1"}} gives that state and reference, with the
// whole text still as the reason.
CoreRejection parse_core_rejection(std::string_view error_text) {
  CoreRejection rejection;
  rejection.reason = std::string(error_text);
  json::ParseOptions options;
  // A repeated key takes its last value instead of making the text unreadable, which would lose
  // the state and the request reference.
  options.duplicates = json::Duplicates::last_wins;
  auto parsed = json::parse_strict(error_text, options);
  if (!parsed) return rejection;
  if (auto reason = pointer_string(*parsed, "/data/reason")) rejection.reason = *reason;
  if (auto state = pointer_string(*parsed, "/data/state")) rejection.state = *state;
  rejection.request_ref = pointer_string(*parsed, "/data/request_ref");
  if (const json::Value* audit = pointer(*parsed, "/data/audit")) rejection.audit = *audit;
  return rejection;
}

// Any state without its own branch falls through to AI_LLM: reason "quota" in state "rejected"
// reads "quota (rejected)". run_product_call compares errors with this result, so it must depend
// on the rejection alone.
AiError core_rejection_error(const CoreRejection& rejection) {
  if (rejection.state == "cancelled") return ai_error_new("AI_CANCELLED", "Execution cancelled");
  if (rejection.state == "pending_unknown") {
    return ai_error_new("KIV_MANAGED_PENDING",
                        "请求未确认；请查询本地回执和服务端状态，勿重复提交（" +
                            rejection.request_ref.value_or("unknown") + "）");
  }
  return ai_error_new("AI_LLM", rejection.reason + " (" + rejection.state + ")");
}

std::optional<AiError> plain_call_failure(const CoreRejection& rejection,
                                          const UnsentExchanges& unsent,
                                          std::string_view authorization) {
  if (rejection.state == "pending_unknown" && rejection.request_ref) {
    // Nothing of it reached the provider: its outcome is known after all.
    const std::optional<UnsentCause> cause = unsent.find(*rejection.request_ref);
    // No entry means the request may have reached the provider, so the pending error with its
    // warning against repeating stays.
    if (!cause) return std::nullopt;
    switch (*cause) {
      case UnsentCause::unreachable:
        return ai_error_new("HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。");
      case UnsentCause::tls:
        return ai_error_new("TLS_HANDSHAKE_FAILED", "安全连接失败：无法与服务器建立加密连接。");
      case UnsentCause::timeout:
        return ai_error_new("TIMEOUT", "连接超时：请稍后重试。");
    }
    return std::nullopt;
  }
  // Stops cancelled calls and pending ones without a reference, which keep their general error.
  if (rejection.state != "rejected") return std::nullopt;
  // An own key has no refresh: the limit is the provider's 401 itself.
  if (rejection.reason == kAuthRefreshLimitReason && authorization == "byok") {
    return ai_error_new("AI_KEY_REJECTED", "服务商拒绝了 API Key：请在 AI 设置中检查密钥。");
  }
  // Applies to every authorization kind, unlike the key refusal above.
  if (rejection.reason == kToolNotGrantedReason) {
    return ai_error_new(
        "AI_TOOL_PROTOCOL",
        "模型的回答不符合工具调用约定（未提供的工具或不合规的参数），未执行任何操作。");
  }
  return std::nullopt;
}

// Takes the session by value, so the caller gives up the connection and cannot use it for another
// call.
void close_core_after_call(CoreSession session) { shutdown_core(std::move(session.connection)); }

std::string completion_content(std::string_view instruction, std::string_view data) {
  std::string content = "<instruction>\n";
  content += instruction;
  content += "\n</instruction>\n<data>\n";
  content += data;
  content += "\n</data>";
  return content;
}

std::expected<std::string, AiError> complete_text(const AiCallContext& context,
                                                  std::string_view instruction,
                                                  std::string_view data, const Budget& budget) {
  NoDomainDispatcher none;
  // With the empty tool list no tools are declared to the core, and the round limit is 1.
  auto result = run_product_call(context, {"text/complete", "task", 1}, {},
                                 completion_content(instruction, data), budget, none);
  if (!result) return std::unexpected(result.error());
  return std::move(result->text);
}

std::expected<std::string, AiError> complete_structured(const AiCallContext& context,
                                                        std::string_view instruction,
                                                        std::string_view data,
                                                        const Budget& budget) {
  NoDomainDispatcher none;
  auto result = run_product_call(context, {"structured/complete", "task", 1}, {},
                                 completion_content(instruction, data), budget, none);
  if (!result) return std::unexpected(result.error());
  // The text is returned as the core gave it; turning it into a structure is left to the caller.
  return std::move(result->text);
}

std::expected<CoreCallResult, AiError> run_tool_session(const AiCallContext& context,
                                                        const std::vector<ToolDeclaration>& tools,
                                                        std::string_view conversation,
                                                        DomainDispatcher& executor,
                                                        const Budget& budget) {
  // Allows up to 8 tool rounds and passes the caller's executor on, which serves the tool requests
  // made during the call. The whole result is returned, so the caller also gets the audit and the
  // round count.
  return run_product_call(context, {"tool/session", "mail_data", 8}, tools, conversation, budget,
                          executor);
}

}  // namespace kiv::ai
