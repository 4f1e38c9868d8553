// What the host keeps between provider exchanges: the HTTP connections of
// each provider endpoint and the worker threads that run the exchanges.
// Both belong to the host process and live as long as it does; each core
// process is still started and ended per operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mail-ai/corehost/config.h"
#include "platform/http_client.h"

namespace kiv::ai {

// The kept connections of one endpoint: everything that shapes a
// connection or what it carries (origin, base path, authorization kind,
// the key or token and product key, the trust anchor, the environment's
// proxy variables as they are now) picks the set, so a changed setting
// never goes over a connection made for the old one. Credentials are kept
// only as their SHA-256. The few endpoints used last are kept; an older
// one's connections close when its last exchange ends.
std::shared_ptr<platform::KeptHttpConnections> provider_connections(
    const CoreHostConfig& config, const std::optional<std::string>& managed_token);

// Runs `exchange` on one of the host's kept provider workers (started on
// demand, leaving after a while without work). The job owns what it uses.
void run_on_provider_worker(std::move_only_function<void()> exchange);

}  // namespace kiv::ai
