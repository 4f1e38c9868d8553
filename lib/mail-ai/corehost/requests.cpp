/*
 * Answers one request that the core makes while a framed call is running, and writes a single
 * result frame with the request's id. The method name picks the path: a tool goes through the
 * journalled dispatcher, a transport request goes to the provider. Both paths first compare the
 * scope and session id in the request with those held on the connection, then build a fact from
 * the connection's own values. Whatever cannot be matched or journalled gets a pending reply. A
 * provider exchange runs on a worker thread while the calling thread waits on a shared channel and
 * watches for a cancel or the core's end.
 */
#include "mail-ai/corehost/requests.h"

#include <poll.h>

#include <chrono>

#include "base/digest.h"
#include "mail-ai/corehost/provider_connections.h"
#include "mail-ai/corehost/transport.h"
#include "mail-ai/corehost/wire.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;

// A missing, non-integer or too large id becomes 0. Unsigned values are checked before the cast,
// since 9223372036854775808 would otherwise wrap to a negative id.
std::int64_t request_id(const json::Value& frame) {
  const json::Value* id = json::find_member(frame, "id");
  if (!id || !id->is_number_integer()) return 0;
  if (id->is_number_unsigned()) {
    const auto u = id->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return id->get<std::int64_t>();
}

// Returns a copy taken under the mutex, so one request is checked and journalled with the same id
// even if the shared value is set meanwhile.
std::optional<std::string> current_session_id(CoreConnection& connection) {
  std::lock_guard lock(connection.session_id->mutex);
  return connection.session_id->value;
}

// Both texts and equal, or both absent (a non-text counts as absent).
bool same_session(const json::Value& holder, const std::optional<std::string>& current) {
  const std::string* given = json::find_string(holder, "session_id");
  if (!given || !current) return !given && !current;
  return *given == *current;
}

// An absent or unreadable record counts as a mismatch, and all five members must be equal, the
// epoch included. The connection's scope is dereferenced, so callers check that it is set first.
bool scope_matches(const CoreConnection& connection, const json::Value* value) {
  if (!value) return false;
  auto scope = read_scope(*value);
  return scope && *scope == *connection.scope;
}

// Missing, fractional and negative numbers give the fallback: with fallback 1, -5 gives 1, while
// an explicit 0 stays 0.
std::uint64_t non_negative_or(const json::Value& params, std::string_view key,
                              std::uint64_t fallback) {
  const json::Value* v = json::find_member(params, key);
  if (!v || !v->is_number_integer()) return fallback;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  return i < 0 ? fallback : static_cast<std::uint64_t>(i);
}

// Identity comes from the connection, not from the request, so the journal records what the host
// bound. The scope must be set; an absent session is stored as empty text.
FactRecord fact_for(const CoreConnection& connection, const std::optional<std::string>& session) {
  FactRecord fact;
  fact.principal = connection.scope->principal;
  fact.environment = connection.scope->environment;
  fact.resource = connection.scope->resource;
  fact.epoch = connection.scope->epoch;
  fact.session_id = session.value_or("");
  fact.state = FactState::dispatched;
  return fact;
}

json::Value tool_call(CoreConnection& connection, const json::Value& params,
                      DomainDispatcher& dispatcher) {
  if (!connection.scope || !connection.journal) return pending_dispatch_reply(params);
  const auto session = current_session_id(connection);
  if (!scope_matches(connection, json::find_member(params, "scope")) ||
      !same_session(params, session)) {
    return pending_dispatch_reply(params);
  }
  const std::string tool = json::string_or(params, "tool");
  const json::Value* given = json::find_member(params, "arguments");
  // Absent arguments become JSON null, and that same value is both hashed for the fact and handed
  // to the dispatcher.
  const json::Value arguments = given ? *given : json::Value();
  FactRecord fact = fact_for(connection, session);
  fact.request_ref = json::string_or(params, "dispatch_id");
  fact.kind = "tool";
  fact.operation = tool;
  fact.request_hash = digest::sha256_hex(json::write_sorted_compact(arguments));
  fact.attempt = 0;
  auto outcome =
      run_journaled_dispatch(std::move(fact), *connection.journal, dispatcher, tool, arguments);
  // No outcome means the effect cannot be reported either way, so the core hears "pending" rather
  // than "failed".
  if (!outcome) return pending_dispatch_reply(params);
  if (auto* ok = std::get_if<DispatchSucceeded>(&*outcome)) {
    return json::Value{{"outcome", "succeeded"}, {"result", ok->result}};
  }
  if (auto* failed = std::get_if<DispatchFailed>(&*outcome)) {
    return json::Value{{"outcome", "failed"}, {"reason", failed->reason}};
  }
  if (std::holds_alternative<DispatchDenied>(*outcome)) return json::Value{{"outcome", "denied"}};
  return pending_dispatch_reply(params);
}

// Whether the core has exited or closed its output: no answer can reach
// it any more. Nothing is read, so frames it wrote stay for the reader.
bool core_gone(CoreConnection& connection) {
  pollfd fds[2];
  nfds_t count = 0;
  if (connection.process && connection.process->pidfd) {
    fds[count++] = pollfd{connection.process->pidfd.get(), POLLIN, 0};
  }
  // Held across the poll so that the descriptor is not changed by another holder of the mutex; the
  // zero timeout keeps the hold short.
  std::lock_guard lock(connection.reader_mutex);
  if (connection.reader_fd) fds[count++] = pollfd{connection.reader_fd.get(), POLLIN, 0};
  if (count == 0) return false;  // nothing to watch (a connection made by hand)
  // Both "no event" (0) and a failed poll (-1, such as an interrupted one) count as alive; the
  // waiting loop asks again in its next round.
  if (::poll(fds, count, 0) <= 0) return false;
  for (nfds_t i = 0; i < count; ++i) {
    const bool pidfd = fds[i].fd != connection.reader_fd.get();
    // POLLIN means different things here: on the pidfd the process has ended, on the output it
    // only means that there are bytes to read.
    if (pidfd && (fds[i].revents & POLLIN)) return true;  // the process ended
    if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  }
  return false;
}

// Measures the frame around the reply's own members. With id 7 and no callback the shell is
// {"id":7,"result":{}}, 20 bytes, so 21 is returned; a callback "c" adds 14 and gives 35.
std::size_t answer_overhead(std::int64_t id, const json::Value& params) {
  json::Value shell{{"id", id}, {"result", json::Value::object()}};
  if (const json::Value* callback = json::find_member(params, "callback")) {
    shell["result"]["callback"] = *callback;
  }
  return json::write_sorted_compact(shell).size() + 1;  // the "," before "callback"
}

json::Value provider_call(CoreConnection& connection, std::int64_t id, const json::Value& params) {
  if (!connection.scope || !connection.journal || !connection.host_config) {
    return pending_transport_reply(params);
  }
  const auto session = current_session_id(connection);
  const json::Value* tag = json::find_object(params, "tag");
  const CoreHostConfig& config = *connection.host_config;
  // The tag itself is read as the scope: its members lie beside origin and authorization, which
  // read_scope skips.
  if (!tag || !scope_matches(connection, tag) || !same_session(*tag, session)) {
    return pending_transport_reply(params);
  }
  const std::string* origin = json::find_string(*tag, "origin");
  const std::string* authorization = json::find_string(*tag, "authorization");
  // Exact text comparison with the host's configuration, so even a trailing slash in only one of
  // them refuses the request.
  if (!origin || *origin != config.origin || !authorization ||
      *authorization != config.authorization) {
    return pending_transport_reply(params);
  }
  const std::string key = json::string_or(params, "idempotency_key");
  const json::Value* wire_member = json::find_member(params, "wire");
  const json::Value wire = wire_member ? *wire_member : json::Value();
  const std::uint64_t attempt = non_negative_or(params, "attempt", 1);
  const json::Value* body_member = json::find_member(wire, "body");
  // The text hashed for the journal is also the text handed to the transport, so the recorded hash
  // describes that body. A missing body is written as null.
  const std::string body = json::write_sorted_compact(body_member ? *body_member : json::Value());

  FactRecord fact = fact_for(connection, session);
  fact.request_ref = key;
  fact.kind = "model";
  fact.authorization = config.authorization;
  fact.operation = connection.operation;
  fact.request_hash = digest::sha256_hex(body);
  fact.idempotency_uuid = managed_idempotency_key(key);
  fact.attempt = attempt;
  // The fact must be in the journal before the worker is started; if it cannot be written, nothing
  // is sent.
  if (!connection.journal->begin_dispatch(fact)) return pending_transport_reply(params);
  const json::Value* header_member = json::find_member(wire, "headers");
  auto headers = headers_from_json(header_member ? *header_member : json::Value());
  if (!headers) return pending_transport_reply(params);

  // Shared with the worker because this function can return on a cancel or a dead core while the
  // exchange still runs. For the same reason the request holds its own copies and shared pointers,
  // no references to the locals.
  auto channel = std::make_shared<ReplyChannel>();
  TransportRequest request;
  request.fact = std::move(fact);
  request.reply = channel;
  request.host_config = config;
  request.journal = connection.journal;
  request.path = json::string_or(wire, "path");
  request.response_mode = json::string_or(wire, "response_mode");
  request.body = body;
  request.idempotency_key = key;
  request.pending_reply = pending_transport_reply(params);
  request.transport_slot = connection.transport_slot;
  request.unsent = connection.unsent;
  const auto abort = std::make_shared<std::atomic<bool>>(false);
  request.abort = abort;
  request.attempt = attempt;
  request.timeout_ms = non_negative_or(params, "timeout_ms", 300'000);
  request.core_headers = std::move(*headers);
  request.frame_overhead = answer_overhead(id, params);
  // The request is moved into the transport, so the job keeps its own pointer to the channel.
  // Closing it ends the wait below even when the transport returned without a reply.
  run_on_provider_worker([request = std::move(request), channel]() mutable {
    transport_send(std::move(request));
    channel->close();  // after a reply this changes nothing
  });

  for (;;) {
    // Checked at the start of each round, so a cancel is noticed after about 20 ms at the latest
    // and wins over a reply not yet taken.
    if (connection.cancelled->load()) return pending_transport_reply(params);
    // A core that died cannot take the answer: the exchange stops and the
    // call hears of the end of the core's output at once.
    if (core_gone(connection)) {
      abort->store(true);
      return pending_transport_reply(params);
    }
    bool closed = false;
    // The reply is looked at before the closed flag, since the worker closes the channel after an
    // answered exchange too.
    if (auto reply = channel->wait_for(20ms, closed)) return std::move(*reply);
    if (closed) return pending_transport_reply(params);
  }
}

}  // namespace

void dispatch_core_request(CoreConnection& connection, const json::Value& frame,
                           DomainDispatcher& dispatcher) {
  const std::int64_t id = request_id(frame);
  const json::Value* given = json::find_member(frame, "params");
  const json::Value params = given ? *given : json::Value();
  const std::string* method = json::find_string(frame, "method");
  json::Value reply;
  if (method && *method == "product/tool@dispatch") {
    reply = tool_call(connection, params, dispatcher);
  } else if (method && *method == "product/transport@send") {
    reply = provider_call(connection, id, params);
  } else {
    // An unknown or missing method is answered as well, so the core is not left waiting for this
    // id.
    reply = json::Value{{"outcome", "pending_unknown"}, {"request_ref", "unexpected-callback"}};
  }
  if (const json::Value* callback = json::find_member(params, "callback")) {
    // The callback is echoed as a member beside the outcome, which needs an object; any other
    // reply is first wrapped under "result".
    if (!reply.is_object()) reply = json::Value{{"result", reply}};
    reply["callback"] = *callback;
  }
  const json::Value answer{{"id", id}, {"result", std::move(reply)}};
  // Locked only once the reply is ready, so a long provider call does not block other writers.
  // With no writer, or on a failed write, the answer is dropped.
  std::lock_guard lock(connection.writer_mutex);
  if (connection.writer) (void)write_core_frame(connection.writer.get(), answer);
}

}  // namespace kiv::ai
