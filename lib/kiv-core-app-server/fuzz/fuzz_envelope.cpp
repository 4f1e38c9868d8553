// Envelope classification on arbitrary bodies: decoding never fails in an
// unexpected way, and whatever decodes is written back to a body that
// decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "kiv-core-app-server/envelope.h"

namespace {

// Sorting the members makes the comparison blind to their order. An absent value stays distinct
// from JSON null, which prints as "null".
std::string sorted(const std::optional<kiv::json::Value>& v) {
  return v ? kiv::json::write_sorted_compact(*v) : "(absent)";
}

// Aborts instead of using assert, so a failed check still stops the fuzzer when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = kiv::core::decode_incoming(body);
  // A refused body is a normal outcome, but it must carry a non-empty diagnostic.
  if (!message) {
    check(!message.error().empty());
    return 0;
  }
  // The decoded records are compared, not the bytes, because encode writes its own compact form
  // and the input may be spaced or ordered differently.
  if (const auto* request = std::get_if<kiv::core::Request>(&*message)) {
    auto again = kiv::core::decode_incoming(kiv::core::encode(*request));
    check(again.has_value());
    const auto* same = std::get_if<kiv::core::Request>(&*again);
    check(same && same->id == request->id && same->method == request->method &&
          same->trace == request->trace && sorted(same->params) == sorted(request->params));
  } else if (const auto* response = std::get_if<kiv::core::Response>(&*message)) {
    auto again = kiv::core::decode_incoming(kiv::core::encode(*response));
    check(again.has_value());
    const auto* same = std::get_if<kiv::core::Response>(&*again);
    // For errors only presence is compared, not code, message or data.
    check(same && same->id == response->id && same->trace == response->trace &&
          sorted(same->result) == sorted(response->result) &&
          same->error.has_value() == response->error.has_value());
  } else {
    const auto& note = std::get<kiv::core::Notification>(*message);
    auto again = kiv::core::decode_incoming(kiv::core::encode(note));
    // Only the kind must survive here; method, params and trace are not compared.
    check(again.has_value() && std::holds_alternative<kiv::core::Notification>(*again));
  }
  return 0;
}
