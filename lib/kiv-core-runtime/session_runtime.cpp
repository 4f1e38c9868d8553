/*
 * Serves the session methods of the RPC loop and hands product calls on to run_product_call.
 * Opening goes through three gates in turn: parsing the params, build_session, then registration
 * in the session table; a refusal at one of them becomes the reply and nothing later runs. Closing
 * and cancelling share one path and act through the same table. That table is the state shared by
 * the opening, closing, call and open-session checks, so a session closed here is no longer found
 * by calls that look it up afterwards.
 */
#include "kiv-core-runtime/session_runtime.h"

#include "kiv-core-runtime/product_call.h"

namespace kiv::runtime {

namespace {

core::GateOutcome refuse(std::string_view reason) {
  return core::GateOutcome{core::invalid_params_error(reason), false};
}

}  // namespace

core::GateOutcome ProductRuntime::handle_session_method(core::ProductContext& context,
                                                        std::string_view method,
                                                        const std::optional<json::Value>& params) {
  // Whatever is not session/open goes down the closing path, which needs the method name to tell a
  // cancel from a close.
  if (method == "session/open") return open_session(context, params);
  return close_session(context, method, params);
}

core::GateOutcome ProductRuntime::open_session(core::ProductContext& context,
                                               const std::optional<json::Value>& params) {
  if (!params) return refuse("session/open params are required");
  auto read = core::parse_session_open_params(*params);
  if (!read) return refuse("malformed session/open params");
  if (!read->origin.starts_with("https://") && !read->origin.starts_with("http://"))
    return refuse("session origin must be an http(s) URL");
  // The limits are taken out of the params here because build_session consumes the whole record
  // below.
  core::EffectiveLimits limits = core::effective_limits(read->limits);
  // Each session gets its own cancel flag, so cancelling one leaves the others running.
  SessionPorts ports{context.transport_host, context.tool_host,
                     std::make_shared<CharWordEstimator>(),
                     std::make_shared<core::CancelFlag>(false)};
  auto session = build_session(std::move(*read), context.profile, std::move(ports), limits);
  if (!session) return core::GateOutcome{core::session_open_error(session.error()), false};
  // Read before the next line moves the session pointer away; afterwards there is nothing left to
  // dereference.
  std::uint64_t epoch = (*session)->scope.epoch;
  // Registration can still refuse a well-formed session, namely when its scope has already
  // accepted a higher epoch.
  auto id = sessions_.register_session(std::move(*session), *context.callbacks);
  if (!id) return core::GateOutcome{core::session_open_error(id.error()), false};

  json::Value surface = json::Value::object();
  surface["text"] = true;
  surface["structured_json"] = true;
  surface["tool_session"] = true;
  surface["embedding"] = false;
  json::Value result = json::Value::object();
  result["session_id"] = std::move(*id);
  result["epoch"] = epoch;
  result["surface"] = std::move(surface);
  return core::GateOutcome{std::move(result), false};
}

core::GateOutcome ProductRuntime::close_session(core::ProductContext& context,
                                                std::string_view method,
                                                const std::optional<json::Value>& params) {
  if (!params) return refuse("session reference params are required");
  auto reference = core::parse_reference(*params);
  if (!reference) return refuse("malformed session reference params");
  if (core::is_blank_session_id(reference->session_id))
    return refuse("session id must not be empty");
  // A wrong id, a wrong scope and an already closed session get the same reason, so a second close
  // is refused.
  if (!sessions_.close_session(reference->session_id, reference->scope, *context.callbacks))
    return refuse("unknown or closed product session");
  json::Value result = json::Value::object();
  result["ok"] = true;
  if (method == "session/cancel") result["cancelled"] = true;
  return core::GateOutcome{std::move(result), false};
}

void ProductRuntime::handle_product_call(std::shared_ptr<core::ProductContext> context,
                                         core::Request request, core::WorkerReply reply) {
  core::Response response = run_product_call(*context, sessions_, request);
  reply(std::move(response));
}

bool ProductRuntime::with_open_session(std::string_view session_id, std::uint64_t epoch,
                                       const std::function<void()>& record) {
  return sessions_.with_open_session(session_id, epoch, record);
}

void install_product_runtime(core::ProductContext& context) {
  context.runtime = std::make_shared<ProductRuntime>();
}

}  // namespace kiv::runtime
