// How the host runs a tool the core asks for, and the answers it gives a
// callback whose outcome it cannot vouch for.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "mail-ai/corehost/journal.h"

namespace kiv::ai {

struct DispatchSucceeded {
  json::Value result;
};
struct DispatchFailed {
  std::string reason;
};
struct DispatchDenied {};
struct DispatchPending {};  // the tool's effect is unknown
using DispatchOutcome =
    std::variant<DispatchSucceeded, DispatchFailed, DispatchDenied, DispatchPending>;

class DomainDispatcher {
 public:
  virtual ~DomainDispatcher() = default;
  virtual DispatchOutcome dispatch(std::string_view tool, const json::Value& arguments) = 0;
};

// For every call without tools: each tool call fails.
class NoDomainDispatcher final : public DomainDispatcher {
 public:
  DispatchOutcome dispatch(std::string_view tool, const json::Value& arguments) override;
};

// {"outcome":"pending_unknown","request_ref": params' "idempotency_key" or null}.
json::Value pending_transport_reply(const json::Value& params);
// The same with params' "dispatch_id".
json::Value pending_dispatch_reply(const json::Value& params);

// Header names to values, sorted by name; only an object of strings reads.
using HeaderMap = std::map<std::string, std::string>;
std::expected<HeaderMap, std::string> headers_from_json(const json::Value& value);

// The tool runs only after its record is durable, and its outcome is
// stored before it is handed on; a journal error comes back as its text.
std::expected<DispatchOutcome, std::string> run_journaled_dispatch(FactRecord record,
                                                                   ExecutionJournal& journal,
                                                                   DomainDispatcher& dispatcher,
                                                                   std::string_view tool,
                                                                   const json::Value& arguments);

}  // namespace kiv::ai
