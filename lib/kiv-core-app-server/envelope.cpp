/*
 * Decodes message bodies into Request, Response or Notification, encodes those back to JSON, and
 * makes trace ids. decode_incoming first reads a Probe of the few members that tell the kinds
 * apart, then parses the same body again with the reader of the kind it chose. Ids stay plain JSON
 * values while a record is read and are checked by to_request_id afterwards, so a bad id gets one
 * fixed message. The encoders build their text member by member in a fixed order and leave out
 * optional members that are not set.
 */
#include "kiv-core-app-server/envelope.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace kiv::core {

namespace {

constexpr std::string_view kBadRequestId =
    "data did not match any variant of untagged enum RequestId";

// Accepts strings and integers that fit int64_t; null, booleans, fractions and containers give
// nullopt. The unsigned case comes first so that 9223372036854775808, one above the maximum, is
// refused instead of wrapping to a negative id.
std::optional<RequestId> to_request_id(const json::Value& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return RequestId::number(int64_t(n));
  }
  if (v.is_number_integer()) return RequestId::number(v.get<int64_t>());
  if (v.is_string()) return RequestId::string(v.get<std::string>());
  return std::nullopt;
}

// Holds just enough to choose the kind of message. A null member counts as absent, so a null
// result does not make a body a Response.
struct Probe {
  std::optional<json::Value> id;
  std::optional<std::string> method;
  bool has_result = false;
  bool has_error = false;
};

Probe read_probe(json::RecordReader& r) {
  Probe p;
  p.id = r.optional<json::Value>("id");
  p.method = r.optional<std::string>("method");
  p.has_result = r.optional<json::Value>("result").has_value();
  p.has_error = r.optional<json::Value>("error").has_value();
  return p;
}

// Records read with their id kept as a plain value; it is checked afterwards.
template <class T>
struct WithId {
  json::Value id;
  T record;
};

WithId<Request> read_request(json::RecordReader& r) {
  WithId<Request> out;
  out.id = r.required<json::Value>("id");
  out.record.method = r.required<std::string>("method");
  out.record.params = r.optional<json::Value>("params");
  out.record.trace = r.optional<std::string>("trace");
  return out;
}

RpcError read_error(json::RecordReader& r) {
  RpcError e;
  e.code = r.required<int64_t>("code");
  e.message = r.required<std::string>("message");
  e.data = r.optional<json::Value>("data");
  return e;
}

WithId<Response> read_response(json::RecordReader& r) {
  WithId<Response> out;
  out.id = r.required<json::Value>("id");
  out.record.result = r.optional<json::Value>("result");
  // Unknown members inside the error object are ignored, as read_as does for the outer record.
  out.record.error = r.optional_record("error", "RpcError", read_error, json::Unknown::ignore);
  out.record.trace = r.optional<std::string>("trace");
  return out;
}

Notification read_notification(json::RecordReader& r) {
  Notification n;
  n.method = r.required<std::string>("method");
  n.params = r.optional<json::Value>("params");
  n.trace = r.optional<std::string>("trace");
  return n;
}

// Each record is read from its own parse of the body, in which only the
// members it reads count towards the nesting limit: foreign members are
// skipped unmeasured.
template <class F>
auto read_as(std::string_view body, std::string_view name, std::vector<std::string_view> members,
             F&& read)
    -> std::expected<std::invoke_result_t<F&, json::RecordReader&>, std::string> {
  auto doc = json::parse_document(
      body, {.duplicates = json::Duplicates::defer, .measured_members = std::move(members)});
  if (!doc) return std::unexpected(std::move(doc.error().message));
  json::RecordReader r(*doc, name);
  // The reader function returns a record even when a member was bad; the failure only shows in
  // finish, so out must not be used before that check.
  auto out = read(r);
  if (auto done = r.finish(json::Unknown::ignore); !done)
    return std::unexpected(std::move(done.error().message));
  return out;
}

std::expected<WithId<Request>, std::string> read_request_body(std::string_view body) {
  return read_as(body, "Request", {"id", "method", "params", "trace"}, read_request);
}

// Moves the checked id into the record, which up to this point holds only a default id.
template <class T>
std::expected<IncomingMessage, std::string> with_checked_id(WithId<T> read) {
  auto id = to_request_id(read.id);
  if (!id) return std::unexpected(std::string(kBadRequestId));
  read.record.id = std::move(*id);
  return IncomingMessage(std::move(read.record));
}

// Members after the first get a comma; the name is a fixed envelope name.
void member(std::string& out, bool& first, std::string_view name) {
  // The first member also opens the object, so no caller writes the brace itself.
  out += first ? '{' : ',';
  first = false;
  json::append_string(out, name);
  out += ':';
}

// With no member written the opening brace is still missing, hence the full "{}".
void close_object(std::string& out, bool first) { out += first ? "{}" : "}"; }

void append_id(std::string& out, const RequestId& id) {
  if (const auto* n = std::get_if<int64_t>(&id.value))
    out += std::to_string(*n);
  else
    json::append_string(out, std::get<std::string>(id.value));
}

void append_error(std::string& out, const RpcError& e) {
  bool first = true;
  member(out, first, "code");
  out += std::to_string(e.code);
  member(out, first, "message");
  json::append_string(out, e.message);
  if (e.data) {
    member(out, first, "data");
    json::append_sorted_compact(out, *e.data);
  }
  close_object(out, first);
}

void append_optional_value(std::string& out, bool& first, std::string_view name,
                           const std::optional<json::Value>& v) {
  if (!v) return;
  member(out, first, name);
  json::append_sorted_compact(out, *v);
}

void append_optional_text(std::string& out, bool& first, std::string_view name,
                          const std::optional<std::string>& v) {
  if (!v) return;
  member(out, first, name);
  json::append_string(out, *v);
}

// Shared by all threads that mint ids, hence atomic.
std::atomic<uint64_t> mint_counter{0};

}  // namespace

// A body without a method is a Response if it has a result or an error. With a method it is a
// Request when its id is a number or a non-blank string, and a Notification otherwise.
std::expected<IncomingMessage, std::string> decode_incoming(std::string_view body) {
  auto probe = read_as(body, "Probe", {"id", "method", "result", "error"}, read_probe);
  if (!probe) return std::unexpected(std::move(probe.error()));
  // A present id of the wrong type refuses the body whatever its kind, so a Notification cannot
  // carry one either. This check also makes the later dereference of to_request_id's result valid.
  if (probe->id && !to_request_id(*probe->id)) return std::unexpected(std::string(kBadRequestId));

  if (!probe->method) {
    // Without a result or an error the body is no Response, and the request
    // reader refuses it, naming the first member it misses.
    auto no_response = [&]() -> std::expected<IncomingMessage, std::string> {
      auto request = read_request_body(body);
      if (!request) return std::unexpected(std::move(request.error()));
      return with_checked_id(std::move(*request));
    };
    if (!probe->has_result && !probe->has_error) return no_response();
    auto response = read_as(body, "Response", {"id", "result", "error", "trace"}, read_response);
    if (!response) return std::unexpected(std::move(response.error()));
    // In array form the probe's fourth element is the Response's trace, so
    // [1,null,null,"t"] passes the probe as a Response that holds neither.
    if (!response->record.result && !response->record.error) return no_response();
    return with_checked_id(std::move(*response));
  }
  bool addressed = false;
  if (probe->id) {
    auto id = to_request_id(*probe->id);
    // A blank string id counts as no id, so {"id":" ","method":"m"} becomes a Notification. Every
    // number addresses a Request, 0 included.
    if (const auto* s = std::get_if<std::string>(&id->value))
      addressed = !text::is_blank(*s);
    else
      addressed = true;
  }
  if (addressed) {
    auto request = read_request_body(body);
    if (!request) return std::unexpected(std::move(request.error()));
    return with_checked_id(std::move(*request));
  }
  // A blank id is not among the members read here and is passed over as unknown.
  auto notification =
      read_as(body, "Notification", {"method", "params", "trace"}, read_notification);
  if (!notification) return std::unexpected(std::move(notification.error()));
  return IncomingMessage(std::move(*notification));
}

std::string encode(const Request& request) {
  std::string out;
  out.reserve(128);
  bool first = true;
  member(out, first, "id");
  append_id(out, request.id);
  member(out, first, "method");
  json::append_string(out, request.method);
  append_optional_value(out, first, "params", request.params);
  append_optional_text(out, first, "trace", request.trace);
  close_object(out, first);
  return out;
}

// Result and error are not treated as exclusive: whichever is set is written, result first.
std::string encode(const Response& response) {
  std::string out;
  out.reserve(128);
  bool first = true;
  member(out, first, "id");
  append_id(out, response.id);
  append_optional_value(out, first, "result", response.result);
  if (response.error) {
    member(out, first, "error");
    append_error(out, *response.error);
  }
  append_optional_text(out, first, "trace", response.trace);
  close_object(out, first);
  return out;
}

std::string encode(const Notification& notification) {
  std::string out;
  out.reserve(128);
  bool first = true;
  member(out, first, "method");
  json::append_string(out, notification.method);
  append_optional_value(out, first, "params", notification.params);
  append_optional_text(out, first, "trace", notification.trace);
  close_object(out, first);
  return out;
}

// -32602 is the JSON-RPC code for invalid params; the specific reason travels in data, while the
// message stays fixed.
RpcError invalid_params_error(std::string_view reason) {
  json::Value data = json::Value::object();
  data["reason"] = std::string(reason);
  return RpcError{-32602, "invalid params", std::move(data)};
}

// Builds "kiv-" followed by the seconds and the sub-second part of the current time, each as at
// least eight hex digits. The counter is mixed into the second part so that calls within one clock
// tick can still differ.
std::string mint_core_id() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  uint64_t seconds = 0;
  uint64_t nanos = 0;
  // A clock at or before the epoch leaves both parts 0 and avoids casting a negative count to
  // unsigned; the counter alone then varies the id.
  if (since.count() > 0) {
    auto whole = duration_cast<std::chrono::seconds>(since);
    seconds = uint64_t(whole.count());
    // The identifier's clock counts in 100-nanosecond ticks.
    nanos = uint64_t(duration_cast<nanoseconds>(since - whole).count()) / 100 * 100;
  }
  // fetch_add returns the old value, so concurrent callers each get a different count.
  uint64_t count = mint_counter.fetch_add(1, std::memory_order_seq_cst);
  // 48 bytes hold the longest result: 4 for the prefix, twice 16 hex digits and the terminator
  // make 37.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "kiv-%08" PRIx64 "%08" PRIx64, seconds, nanos ^ count);
  return buffer;
}

std::string reply_trace(const std::optional<std::string>& request_trace) {
  // A blank trace is treated like a missing one and replaced by a new id; any other is returned
  // unchanged, without trimming.
  if (request_trace && !text::is_blank(*request_trace)) return *request_trace;
  return mint_core_id();
}

}  // namespace kiv::core
