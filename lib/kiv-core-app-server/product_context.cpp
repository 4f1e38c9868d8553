/*
 * Answers the core's lifecycle requests as a small state machine guarded by one mutex. A context
 * starts in AwaitingInitialize, turns Ready when the host repeats the core's own binding exactly,
 * and ends in Closed or ShutDown, neither of which it leaves. The gate takes the lock, refuses a
 * poisoned context, and passes the request on by state: to the handshake before Ready, to the
 * contract handler afterwards. Session methods go on to the installed runtime while the lock is
 * still held. Each outcome also tells the loop whether to stop after writing the reply.
 */
#include "kiv-core-app-server/product_context.h"

#include "base/json.h"

namespace kiv::core {

namespace {

constexpr std::string_view kBindingRejected = "product core binding rejected";
constexpr std::string_view kInitializeOnce = "product initialization required exactly once";
constexpr std::string_view kContextUnavailable = "product context unavailable";

// With `stop` false the refusal answers this one request and the loop goes on; with `stop` true it
// is the last reply.
GateOutcome refuse(std::string_view reason, bool stop) {
  return GateOutcome{invalid_params_error(reason), stop};
}

ProductProfile read_profile(json::RecordReader& r) {
  // The result is compared as an index into the list, so "noda" must stay first; swapping the two
  // words would swap the profiles without a compile error.
  return r.required_enum("profile", {"noda", "mail"}) == 0 ? ProductProfile::noda
                                                           : ProductProfile::mail;
}

ProductPackManifest read_manifest(json::RecordReader& r) {
  ProductPackManifest m;
  m.profile = read_profile(r);
  m.pack_id = r.required<std::string>("pack_id");
  m.version = r.required<std::string>("version");
  m.content_sha256 = r.required<std::string>("content_sha256");
  m.core_contract = r.required<std::string>("core_contract");
  m.tool_contract = r.required<std::string>("tool_contract");
  return m;
}

// A profile is read twice, here and again inside the pack's manifest, and both take part in the
// comparison with the core's binding.
ProductBinding read_binding(json::RecordReader& r) {
  ProductBinding b;
  b.contract = r.required<std::string>("contract");
  b.profile = read_profile(r);
  b.pack = r.required_record("pack", "ProductPackManifest", read_manifest);
  return b;
}

ProductBinding read_initialize_request(json::RecordReader& r) {
  return r.required_record("product_core", "ProductBinding", read_binding);
}

json::Value manifest_json(const ProductPackManifest& m) {
  json::Value v = json::Value::object();
  v["profile"] = std::string(profile_name(m.profile));
  v["pack_id"] = m.pack_id;
  v["version"] = m.version;
  v["content_sha256"] = m.content_sha256;
  v["core_contract"] = m.core_contract;
  v["tool_contract"] = m.tool_contract;
  return v;
}

json::Value initialize_reply(const ProductBinding& binding) {
  json::Value core = json::Value::object();
  core["contract"] = binding.contract;
  core["profile"] = std::string(profile_name(binding.profile));
  core["pack"] = manifest_json(binding.pack);
  json::Value result = json::Value::object();
  result["server_name"] = "kiv-core-mail";
  result["protocol_version"] = "v1";
  result["methods"] = product_contract_methods();
  result["product_core"] = std::move(core);
  result["execution_available"] = true;
  return result;
}

// Caller holds the state lock.
GateOutcome handle_initialize(ProductContext& context, const std::optional<json::Value>& params) {
  // A failed handshake is final: the state becomes Closed, so the host cannot try again with
  // another binding on this context.
  auto reject = [&] {
    context.state = ProductContextState::Closed;
    return refuse(kBindingRejected, true);
  };
  // Looks at the shape first; a missing params value and a params value without the nested
  // profiles end in the same rejection as a wrong binding.
  if (!params || !has_product_core_binding(*params)) return reject();
  // The reader's own diagnostic is not reported: every failure is a rejection.
  auto requested = json::read_record(*params, "ProductInitializeRequest", read_initialize_request);
  // The whole binding has to match, so a host that names the right profile but holds another pack
  // digest, version or contract is turned away.
  if (!requested || !(*requested == context.binding)) return reject();
  context.state = ProductContextState::Ready;
  return GateOutcome{initialize_reply(context.binding), false};
}

// Caller holds the state lock; the state is Ready.
GateOutcome handle_contract_request(ProductContext& context, std::string_view method,
                                    const std::optional<json::Value>& params) {
  // A second handshake closes a working context, even when it carries the same binding as the
  // first.
  if (method == "initialize") {
    context.state = ProductContextState::Closed;
    return refuse(kInitializeOnce, true);
  }
  if (method == "session/open" || method == "session/close" || method == "session/cancel") {
    // Without a runtime these methods fall through to the general refusal at the end, which leaves
    // the context Ready and the loop running.
    if (context.runtime) return context.runtime->handle_session_method(context, method, params);
  }
  if (method == "embedding/generate")
    return refuse("embedding contract unsupported in this build; dependent surfaces stay closed",
                  false);
  // Also reached by names the core does not know and by a product call that comes through the gate
  // instead of a worker.
  return refuse(kExecutionNotEnabled, false);
}

// Declared ahead because the public gate below calls it before its definition; the later unnamed
// namespace in this file is the same one, so both refer to one function.
GateOutcome gate_locked(ProductContext& context, std::string_view method,
                        const std::optional<json::Value>& params);

}  // namespace

// Leaves `runtime` null and the state at AwaitingInitialize. A pack that fails to build is
// reported to the caller, and no context is created.
std::expected<std::shared_ptr<ProductContext>, PackError> build_mail_core_binding() {
  auto pack = pack_for_profile(ProductProfile::mail);
  if (!pack) return std::unexpected(pack.error());
  auto context = std::make_shared<ProductContext>();
  // Must come before the next line, which moves the pack's contents away.
  context->binding = binding_for_pack(*pack);
  context->pack = std::move(*pack);
  context->profile = ProductProfile::mail;
  context->host_rpc = std::make_shared<HostRpc>();
  context->callbacks = std::make_shared<CallbackRegistry>();
  // Both hosts share one HostRpc and one registry, so callbacks for sends and for tool dispatches
  // are kept in the same place.
  context->transport_host = std::make_shared<ProductHost>(context->host_rpc, context->callbacks);
  context->tool_host = std::make_shared<ProductHost>(context->host_rpc, context->callbacks);
  return context;
}

// An orderly shutdown yields false here, since ShutDown is a state of its own; a refused or
// repeated handshake yields true.
std::expected<bool, std::string> product_context_is_closed(ProductContext& context) {
  std::lock_guard lock(context.state_lock);
  if (context.poisoned) return std::unexpected(std::string(kContextUnavailable));
  return context.state == ProductContextState::Closed;
}

std::optional<ProductContextState> product_context_state(ProductContext& context) {
  std::lock_guard lock(context.state_lock);
  if (context.poisoned) return std::nullopt;
  return context.state;
}

const std::vector<std::string>& product_contract_methods() {
  // Built at the first call and kept for the life of the process, so the returned reference stays
  // valid. The handshake reply advertises this list; a new product call has to be added here and
  // in `is_product_call`.
  static const std::vector<std::string> methods = {
      "initialize",     "shutdown",      "session/open",        "session/close",
      "session/cancel", "text/complete", "structured/complete", "tool/session"};
  return methods;
}

bool is_product_call(std::string_view method) {
  return method == "text/complete" || method == "structured/complete" || method == "tool/session";
}

// Checks only that the profile strings are present at both levels. Their values are judged later,
// when the record is read and compared.
bool has_product_core_binding(const json::Value& params) {
  const json::Value* core = json::find_object(params, "product_core");
  if (!core || !json::find_string(*core, "profile")) return false;
  const json::Value* pack = json::find_object(*core, "pack");
  return pack && json::find_string(*pack, "profile");
}

GateOutcome product_context_gate(ProductContext& context, std::string_view method,
                                 const std::optional<json::Value>& params) {
  // Held until the handler returns, including the catch block below. The mutex is not recursive,
  // so a handler must not call back into the gate or the two state readers above.
  std::lock_guard lock(context.state_lock);
  if (context.poisoned) return refuse(kContextUnavailable, true);
  try {
    return gate_locked(context, method, params);
  } catch (const std::exception&) {
    // A handler that failed half-way may have left the state inconsistent.
    context.poisoned = true;
    return refuse(kContextUnavailable, true);
  }
}

namespace {

GateOutcome gate_locked(ProductContext& context, std::string_view method,
                        const std::optional<json::Value>& params) {
  // Tested before "shutdown", so a closed context refuses even that and cannot pass from Closed to
  // ShutDown.
  if (context.state == ProductContextState::Closed ||
      context.state == ProductContextState::ShutDown)
    return refuse("product context closed", true);
  // Accepted before the handshake as well as after it; the reply is a success that still stops the
  // loop.
  if (method == "shutdown") {
    context.state = ProductContextState::ShutDown;
    json::Value ok = json::Value::object();
    ok["ok"] = true;
    return GateOutcome{std::move(ok), true};
  }
  if (context.state == ProductContextState::Ready)
    return handle_contract_request(context, method, params);
  if (method == "initialize") return handle_initialize(context, params);
  // Before the handshake, a method other than "initialize" or "shutdown" closes the context for
  // good.
  context.state = ProductContextState::Closed;
  return refuse(kInitializeOnce, true);
}

}  // namespace

}  // namespace kiv::core
