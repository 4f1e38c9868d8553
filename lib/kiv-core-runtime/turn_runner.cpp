/*
 * Drives one product call from budget checks to its final text. run_turn() assembles the
 * conversation once, then loops: it builds a provider body, measures it, derives an idempotency
 * key and hands over to send_provider_request(), which classifies each transport reply and keeps
 * the audit in step. A reply with tool calls lengthens the conversation through run_tool_round()
 * and starts another pass; a reply without them ends the turn. TurnState carries conversation,
 * usage and round count across passes, and cancellation is checked again around each outside call.
 */
#include "kiv-core-runtime/turn_runner.h"

#include <algorithm>
#include <map>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "kiv-core-app-server/display_overlay.h"
#include "kiv-core-model/claude.h"
#include "kiv-core-model/openai_compatible.h"
#include "kiv-core-model/openai_responses.h"
#include "kiv-core-model/wire_stream.h"
#include "kiv-core-runtime/idempotency.h"

namespace kiv::runtime {

namespace {

using core::PackError;
using core::ProductFailure;
using core::ProductFailureKind;
using core::ProviderFailure;
using core::ProviderFailureKind;

ProductFailure fail(ProductFailureKind kind) { return ProductFailure::of(kind); }

struct BuiltRequest {
  json::Value body;
  std::string path;
  std::map<std::string, std::string> headers;
};

// Picks the body builder and path for the session's protocol, then sets the members that depend on
// the session: output limit, stream flag and headers.
std::expected<BuiltRequest, ProductFailure> build_provider_request(
    const ProductSession& session, const ConversationRequest& request,
    std::uint32_t max_output_tokens) {
  model::ProviderOptions options;
  options.model = session.provider.model;
  BuiltRequest out;
  std::expected<json::Value, model::WireFailure> body;
  const char* limit_member = "max_tokens";
  switch (session.provider.protocol) {
    case core::WireProtocol::openai_chat:
      body = model::build_chat_request(request, options);
      out.path = "/chat/completions";
      break;
    case core::WireProtocol::openai_responses:
      body = model::build_responses_request(request, options);
      out.path = "/responses";
      limit_member = "max_output_tokens";
      break;
    case core::WireProtocol::anthropic_messages:
      // This builder gets the limit through its options as well; the shared assignment after the
      // switch writes the same number for all protocols.
      options.max_tokens = max_output_tokens;
      body = model::build_messages_request(request, options);
      out.path = "/messages";
      break;
  }
  // body starts out holding a null value, so a protocol that matches no case is refused here too,
  // along with a builder failure.
  if (!body || !body->is_object())
    return std::unexpected(fail(ProductFailureKind::InvalidProviderResponse));
  out.body = std::move(*body);
  bool sse = session.provider.response_mode == core::ResponseMode::sse;
  out.body[limit_member] = max_output_tokens;
  out.body["stream"] = sse;
  // Chat completions streams report token usage only when asked, and the output limit check and
  // the usage totals depend on it.
  if (sse && session.provider.protocol == core::WireProtocol::openai_chat)
    out.body["stream_options"] = json::Value{{"include_usage", true}};
  out.headers["Content-Type"] = "application/json";
  if (session.provider.protocol == core::WireProtocol::anthropic_messages)
    out.headers["anthropic-version"] = "2023-06-01";
  return out;
}

// What one attempt came to.
struct Decoded {
  model::ProviderReply reply;
};
struct Refused {
  ProviderFailure failure;
};
// The provider may or may not have acted on the request. Such an attempt is not sent again, since
// that could run the same work twice.
struct Unconfirmed {
  std::optional<std::string> request_ref;  // the host's, for PendingUnknown
};
using AttemptResult = std::variant<Decoded, Refused, Unconfirmed>;

Refused refused(ProviderFailureKind kind) { return Refused{ProviderFailure{kind, false}}; }

// Maps a transport reply to one of the three results. The audit entry is closed only when the
// outcome is known; each path that returns Unconfirmed leaves it pending.
AttemptResult classify_attempt(const ProductSession& session, const core::TransportReply& reply,
                               CallAudit& audit, std::size_t index) {
  if (const auto* complete = std::get_if<core::TransportComplete>(&reply)) {
    std::uint16_t status = complete->response.status;
    if (status >= 200 && status <= 299) {
      // The contract's records are the adapters' own, so the reply is decoded
      // where it lies.
      auto decoded = model::decode_provider_stream(session.provider.response_mode,
                                                   session.provider.protocol, complete->response);
      // The provider answered with success but the content cannot be read, so the work was
      // probably done and the entry stays pending.
      if (!decoded) return Unconfirmed{};
      audit_update(audit, index, kStateCompleted, decoded->usage);
      return Decoded{std::move(*decoded)};
    }
    // A timeout or server error does not tell whether the request was processed. This has to come
    // before the rejection below, which closes the audit entry.
    if (status == 408 || (status >= 500 && status <= 599)) return Unconfirmed{};
    audit_update(audit, index, kStateRejected, std::nullopt);
    if (status == 401) return refused(ProviderFailureKind::AuthExpired);
    if (status == 402) return refused(ProviderFailureKind::InsufficientBalance);
    if (status == 403) return refused(ProviderFailureKind::Forbidden);
    if (status == 429) return refused(ProviderFailureKind::RateLimited);
    // Redirects are not followed: a 302 is reported as leaving the permitted origin. What remains,
    // such as 400 or 404, counts as an invalid request.
    if (status >= 300 && status <= 399) return refused(ProviderFailureKind::OriginViolation);
    return refused(ProviderFailureKind::InvalidRequest);
  }
  if (const auto* rejected = std::get_if<core::TransportRejected>(&reply)) {
    audit_update(audit, index, kStateRejected, std::nullopt);
    return Refused{rejected->failure};
  }
  if (const auto* pending = std::get_if<core::TransportPendingUnknown>(&reply))
    return Unconfirmed{pending->request_ref};
  return Unconfirmed{};
}

// Sends one provider request, re-sending only after an expired
// authorization within the allowance; the decoded reply or the failure.
std::expected<model::ProviderReply, ProductFailure> send_provider_request(
    ProductSession& session, TurnState& state, TurnMode mode, const BuiltRequest& built,
    const std::string& key, std::uint32_t max_output_tokens) {
  core::TransportRequest request;
  request.origin = session.origin;
  request.product = session.scope.product;
  request.environment = session.scope.environment;
  request.principal = session.scope.principal;
  request.operation = std::string(operation_label(mode));
  request.resource = session.scope.resource;
  request.session_id = session.session_id;
  request.epoch = session.scope.epoch;
  request.authorization = session.authorization;
  // The key is the same for each attempt, so the receiver can recognise a re-send as the same
  // request; the attempt number is what changes.
  request.idempotency_key = key;
  request.wire_path = built.path;
  request.body = built.body;
  request.headers = built.headers;
  request.response_mode = session.provider.response_mode;
  request.timeout_ms = session.limits.host_timeout_ms;

  // No loop condition: each path returns except an expired authorization within the allowance,
  // which goes round again.
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Each attempt gets an audit entry of its own, recorded before sending so that an interrupted
    // send leaves a trace.
    std::size_t index = audit_record_pending(*state.audit, kAuditModel, key);
    request.attempt = attempt;
    core::TransportReply reply = session.ports.transport->send(request, *session.ports.cancelled);
    AttemptResult result = classify_attempt(session, reply, *state.audit, index);
    // Comes after classification, so the audit holds the attempt's outcome even when the turn is
    // cancelled and the reply dropped.
    if (session.cancelled()) return std::unexpected(fail(ProductFailureKind::Cancelled));

    if (auto* decoded = std::get_if<Decoded>(&result)) {
      // Can be checked only if the provider reported usage; without it the reply passes.
      if (decoded->reply.usage && decoded->reply.usage->completion_tokens > max_output_tokens)
        return std::unexpected(fail(ProductFailureKind::OutputBudgetExceeded));
      return std::move(decoded->reply);
    }
    // The host's own reference is preferred, and the idempotency key stands in when there is none.
    if (auto* unconfirmed = std::get_if<Unconfirmed>(&result))
      return std::unexpected(
          ProductFailure::completion_unconfirmed(unconfirmed->request_ref.value_or(key)));
    const ProviderFailure& failure = std::get<Refused>(result).failure;
    // A lost connection leaves open whether the provider acted, so it is reported as unconfirmed
    // and not as a rejection.
    if (failure.kind == ProviderFailureKind::Disconnected)
      return std::unexpected(ProductFailure::completion_unconfirmed(key));
    if (failure.kind != ProviderFailureKind::AuthExpired)
      return std::unexpected(ProductFailure::transport_rejected(failure));
    // With max_auth_refreshes = 1, the first expiry (1 > 1 is false) allows a second attempt and
    // the second expiry (2 > 1) ends the turn. With 0, the first expiry ends it.
    if (attempt > session.limits.max_auth_refreshes)
      return std::unexpected(fail(ProductFailureKind::AuthRefreshLimit));
    if (session.cancelled()) return std::unexpected(fail(ProductFailureKind::Cancelled));
  }
}

// The sum stays empty until a provider reports usage, which keeps "unknown" apart from zero.
// Adding 32-bit values into 64 bits leaves ample headroom.
void add_usage(std::optional<std::uint64_t>& sum, std::uint32_t value) {
  sum = sum.value_or(0) + value;
}

// Repeated member names are accepted, the last one winning; arrays and bare scalars are not.
bool is_json_object_text(std::string_view text) {
  auto parsed = json::parse_strict(text, {.duplicates = json::Duplicates::last_wins});
  return parsed && parsed->is_object();
}

}  // namespace

std::string_view operation_label(TurnMode mode) {
  return mode == TurnMode::ToolSession ? "tool_session" : "single";
}

std::string_view content_source_name(ContentSource source) {
  switch (source) {
    case ContentSource::task:
      return "task";
    case ContentSource::retrieval:
      return "retrieval";
    case ContentSource::mail_data:
      return "mail_data";
  }
  // Reached only by a value outside the enumerators.
  return "task";
}

// Searches through content_source_name(), so both directions share one set of names. A new
// enumerator must also be added to this list; the match is exact.
std::optional<ContentSource> content_source_from_name(std::string_view name) {
  for (auto source : {ContentSource::task, ContentSource::retrieval, ContentSource::mail_data})
    if (content_source_name(source) == name) return source;
  return std::nullopt;
}

// Written by hand to fix the member order: the sorted writer would put "content" before "source".
std::string l2_context_text(ContentSource source, std::string_view content) {
  std::string out = "{";
  json::append_string(out, "source");
  out += ':';
  json::append_string(out, content_source_name(source));
  out += ',';
  json::append_string(out, "content");
  out += ':';
  json::append_string(out, content);
  out += '}';
  return out;
}

// Checks run from cheap to costly, and nothing is sent until the budgets, the profile, the overlay
// and the opening prompt have passed.
TurnOutcome run_turn(ProductSession& session, TurnInput input, TurnMode mode) {
  TurnState state;
  state.audit = std::move(input.audit);
  const TokenEstimator& estimator = *session.ports.token_estimator;

  if (session.cancelled()) return std::unexpected(fail(ProductFailureKind::Cancelled));
  if (input.max_output_tokens == 0 || input.reserved_output_tokens < input.max_output_tokens)
    return std::unexpected(ProductFailure::pack_rejected(PackError::InvalidBudget));
  if (session.pack.profile != session.profile)
    return std::unexpected(ProductFailure::pack_rejected(PackError::ProfileMismatch));
  // Must be strictly greater: it keeps the unsigned subtraction below from wrapping and leaves at
  // least one token for the prompt. A context of 8000 with 1000 reserved leaves 7000.
  if (input.context_tokens <= input.reserved_output_tokens)
    return std::unexpected(ProductFailure::pack_rejected(PackError::InvalidBudget));
  std::uint64_t available = input.context_tokens - input.reserved_output_tokens;

  std::optional<std::string_view> overlay_text;
  // A view into input.overlay, which lives until the function returns.
  if (input.overlay) overlay_text = *input.overlay;
  auto overlay = core::read_display_overlay(overlay_text, mode == TurnMode::Structured);
  if (!overlay) return std::unexpected(ProductFailure::pack_rejected(overlay.error()));

  std::string l2 = l2_context_text(input.source, input.content);
  // Measures the wrapped JSON, so the member names and escapes count towards the limit as well.
  if (estimator.estimate_text(l2) > input.l2_tokens)
    return std::unexpected(ProductFailure::pack_rejected(PackError::ContextTooLarge));

  state.conversation.push_back({"system", session.pack.l0, ""});
  state.conversation.push_back(
      {"system", mode == TurnMode::ToolSession ? session.pack.l1 : session.pack.text_l1, ""});
  state.conversation.push_back({"user", std::move(l2), ""});
  if (auto message = core::display_preferences_message(*overlay))
    state.conversation.push_back({message->role, message->content, ""});

  if (mode == TurnMode::ToolSession)
    for (const auto& tool : session.tools)
      state.tool_definitions.push_back({tool.name, tool.description, tool.parameters_schema});

  {
    // Tool definitions are left out here, so this failure means the prompt itself is too large;
    // their size enters through the body estimate in the loop.
    ConversationRequest opening;
    opening.messages = state.conversation;
    if (estimator.estimate_request(opening) > available)
      return std::unexpected(ProductFailure::pack_rejected(PackError::PromptTooLarge));
  }

  for (;;) {
    // rounds counts answered requests. With a limit of 3, tool calls in the third reply still run,
    // but no fourth request follows to use their results.
    if (mode == TurnMode::ToolSession && state.rounds >= session.limits.max_tool_rounds)
      return std::unexpected(fail(ProductFailureKind::RoundLimitReached));
    ConversationRequest request;
    request.messages = state.conversation;
    request.tools = state.tool_definitions;
    if (text::is_blank(session.provider.model))
      return std::unexpected(fail(ProductFailureKind::InvalidProviderResponse));
    auto built = build_provider_request(session, request, input.max_output_tokens);
    if (!built) return std::unexpected(built.error());

    // One text serves both the estimate and the key, so the key is derived from exactly the body
    // that was measured.
    std::string body_text = json::write_sorted_compact(built->body);
    // The body text covers tool definitions and JSON syntax, while the request estimate adds a
    // fixed cost per message. The larger one is used, and each pass checks again because tool
    // results lengthen the conversation.
    std::uint64_t estimate =
        std::max(estimator.estimate_request(request), estimator.estimate_text(body_text));
    if (estimate > available) return std::unexpected(fail(ProductFailureKind::BudgetExceeded));

    // Taken after the budget check, so a request that is refused for size uses up no number.
    std::uint64_t number = session.next_request_number();
    std::string key = idempotency_key(session.session_id, number, operation_label(mode), body_text);
    if (session.cancelled()) return std::unexpected(fail(ProductFailureKind::Cancelled));

    auto reply = send_provider_request(session, state, mode, *built, key, input.max_output_tokens);
    if (!reply) return std::unexpected(std::move(reply.error()));

    ++state.rounds;
    if (reply->usage) {
      add_usage(state.prompt_tokens, reply->usage->prompt_tokens);
      add_usage(state.completion_tokens, reply->usage->completion_tokens);
    }
    if (session.cancelled()) return std::unexpected(fail(ProductFailureKind::Cancelled));

    if (!reply->tool_calls.empty()) {
      if (mode != TurnMode::ToolSession)
        return std::unexpected(fail(ProductFailureKind::ToolNotGranted));
      // On success the conversation now ends with the tool results, and the next pass sends all of
      // it.
      if (auto failed = run_tool_round(session, state, *reply)) return std::unexpected(*failed);
      continue;
    }
    // Trimming is for the check alone; the caller receives the text as the provider sent it.
    if (mode == TurnMode::Structured && !is_json_object_text(text::trim(reply->text)))
      return std::unexpected(fail(ProductFailureKind::StructuredOutputViolated));
    TurnSuccess success;
    success.prompt_tokens = state.prompt_tokens;
    success.completion_tokens = state.completion_tokens;
    success.text = std::move(reply->text);
    success.tools = std::move(state.tools);
    // Counts provider replies, the final one included: one round of tools followed by the answer
    // gives 2.
    success.tool_rounds = mode == TurnMode::ToolSession ? state.rounds : 0;
    return success;
  }
}

TurnOutcome run_tool_session_turn(ProductSession& session, TurnInput input) {
  return run_turn(session, std::move(input), TurnMode::ToolSession);
}

}  // namespace kiv::runtime
