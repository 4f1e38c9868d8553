/*
 * Opens a connection by sending the pinned binding and holding the core's reply against it.
 * initialize_core builds the binding once with product_binding, sends it through core_call and
 * passes the same value to initialize_reply_matches. A failed call returns its own error, while a
 * mismatch of any kind gives one fixed text.
 */
#include "mail-ai/corehost/handshake.h"

#include <array>
#include <string_view>

#include "mail-ai/corehost/wire.h"

namespace kiv::ai {
namespace {

// The order is part of the check: a reply that lists the same names in another order is refused.
constexpr std::array<std::string_view, 8> kContractMethods = {
    "initialize",     "shutdown",      "session/open",        "session/close",
    "session/cancel", "text/complete", "structured/complete", "tool/session"};

}  // namespace

// Carries only the binding and pack values; the pin's commit and the binary's name, size and hash
// are not sent.
json::Value product_binding(const TrustedCorePin& pin) {
  return json::Value{{"contract", pin.binding_contract},
                     {"pack",
                      {{"content_sha256", pin.pack_content_sha256},
                       {"core_contract", pin.pack_core_contract},
                       {"pack_id", pin.pack_id},
                       {"profile", pin.pack_profile},
                       {"tool_contract", pin.pack_tool_contract},
                       {"version", pin.pack_version}}},
                     {"profile", pin.binding_profile}};
}

bool initialize_reply_matches(const json::Value& result, const json::Value& binding) {
  if (!result.is_object()) return false;
  const json::Value* echoed = json::find_member(result, "product_core");
  // Compared as values: member order does not count, every member does.
  if (!echoed || json::write_sorted_compact(*echoed) != json::write_sorted_compact(binding)) {
    return false;
  }
  const json::Value* available = json::find_member(result, "execution_available");
  // A missing member, false, or a value of another type such as 1 or "true" refuses the reply.
  if (!available || !available->is_boolean() || !available->get<bool>()) return false;
  const json::Value* methods = json::find_array(result, "methods");
  if (!methods) return false;
  std::size_t next = 0;
  for (const auto& method : *methods) {
    if (!method.is_string()) continue;
    // next counts the names matched so far. Testing it against the size first keeps a ninth name
    // from indexing past the array.
    if (next == kContractMethods.size() || method.get<std::string>() != kContractMethods[next]) {
      return false;
    }
    ++next;
  }
  // Catches a list that ends early: seven correct names leave next at 7, not 8.
  return next == kContractMethods.size();
}

std::expected<void, std::string> initialize_core(CoreConnection& connection,
                                                 const TrustedCorePin& pin) {
  const json::Value binding = product_binding(pin);
  // The handshake offers no tools, so this dispatcher answers any tool call with a failure.
  NoDomainDispatcher none;
  auto result = core_call(connection, "initialize", json::Value{{"product_core", binding}}, none);
  if (!result) return std::unexpected(result.error());
  if (!initialize_reply_matches(*result, binding)) {
    return std::unexpected("initialize response does not match the pinned pairing");
  }
  return {};
}

}  // namespace kiv::ai
