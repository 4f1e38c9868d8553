/*
 * Lets worker threads make blocking requests to the host while another thread runs the loop that
 * does the input and output. call_host files a reply sender under a fresh id, queues the request
 * on the outbound channel and waits in short slices. The loop picks the request up, and when the
 * reply arrives it claims the sender with take_pending and sends the result through it.
 * CallbackRegistry separately remembers the callback written with each request, so that an echoed
 * one can be matched by value and used once.
 */
#include "kiv-core-app-server/host_rpc.h"

#include <algorithm>

namespace kiv::core {

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(200);

bool is_integer(const json::Value& v) { return v.is_number_integer(); }

// Compares signs first, because an integer may be held as signed or unsigned. Read as uint64_t, -1
// would look the same as 18446744073709551615; with the signs equal, 5 matches 5 whichever way
// each is held.
bool integers_equal(const json::Value& a, const json::Value& b) {
  bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
  bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
  return a.get<uint64_t>() == b.get<uint64_t>();
}

}  // namespace

// Numbers are settled before the type check, since equal integers may be stored under different
// types. So 1 and 1.0 differ. For objects, equal sizes plus every member of a found in b are
// enough, because keys are unique.
bool json_values_equal(const json::Value& a, const json::Value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float())
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_values_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

HostRpc::HostRpc() {
  auto [tx, rx] = make_channel<Request>();
  outbound_ = std::move(tx);
  outbound_slot_ = std::move(rx);
}

std::optional<Receiver<Request>> HostRpc::take_outbound() {
  std::lock_guard lock(outbound_lock_);
  std::optional<Receiver<Request>> out = std::move(outbound_slot_);
  // A moved-from optional still counts as holding a value, so without this reset a second call
  // would return an empty shell of a receiver instead of nullopt.
  outbound_slot_.reset();
  return out;
}

bool HostRpc::is_pending(uint64_t id) {
  std::lock_guard lock(pending_lock_);
  return pending_.contains(id);
}

// Finding and erasing happen under one lock, so at most one caller obtains the sender for an id. A
// remove_pending that comes later finds nothing and returns.
std::optional<Sender<HostReply>> HostRpc::take_pending(uint64_t id) {
  std::lock_guard lock(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Sender<HostReply> sender = std::move(it->second);
  pending_.erase(it);
  return sender;
}

void HostRpc::add_pending(uint64_t id, Sender<HostReply> reply) {
  std::lock_guard lock(pending_lock_);
  pending_.insert_or_assign(id, std::move(reply));
}

void HostRpc::remove_pending(uint64_t id) {
  // Declared before the lock guard so that it is destroyed after it: the sender's destructor then
  // runs with pending_lock_ already released.
  Sender<HostReply> dropped;
  std::lock_guard lock(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  dropped = std::move(it->second);
  pending_.erase(it);
}

void CallbackRegistry::record(uint64_t id, json::Value callback) {
  std::lock_guard lock(lock_);
  entries_.insert_or_assign(id, std::move(callback));
}

// A mismatch leaves the entry in place, so a wrong echo does not use it up. After a match the same
// echo returns false.
bool CallbackRegistry::take_matching(uint64_t id, const json::Value& echoed) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !json_values_equal(it->second, echoed)) return false;
  entries_.erase(it);
  return true;
}

// Entries that are not objects, or whose member is missing or not a string, are kept.
void CallbackRegistry::forget_where(std::string_view member, std::string_view value) {
  std::lock_guard lock(lock_);
  std::erase_if(entries_, [&](const auto& entry) {
    const json::Value& v = entry.second;
    if (!v.is_object()) return false;
    auto m = v.find(member);
    return m != v.end() && m->is_string() && m->template get_ref<const std::string&>() == value;
  });
}

void CallbackRegistry::forget_reference(std::string_view reference) {
  forget_where("reference", reference);
}

void CallbackRegistry::forget_session(std::string_view session_id) {
  forget_where("session_id", session_id);
}

size_t CallbackRegistry::size() {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::expected<json::Value, std::string> call_host(HostRpc& rpc, std::string_view method,
                                                  json::Value params, const CancelFlag& cancel,
                                                  std::chrono::steady_clock::time_point deadline) {
  uint64_t id = rpc.next_id_.fetch_add(1);
  auto [reply_tx, reply_rx] = make_channel<HostReply>();
  // Filed before the request is queued, because the loop may pick it up at once and would find
  // is_pending false if the entry came later.
  rpc.add_pending(id, std::move(reply_tx));
  Request request{RequestId::number(int64_t(id)), std::string(method), std::move(params),
                  std::nullopt};
  if (!rpc.outbound_.send(std::move(request))) {
    rpc.remove_pending(id);
    return std::unexpected("IDE host request channel is closed");
  }
  // Cancellation is tested before the deadline, so it wins when both hold. With 450 ms left and no
  // reply, the waits are about 200, 200 and 50 ms, and the next pass finds nothing remaining and
  // gives up.
  for (;;) {
    if (cancel.load()) {
      rpc.remove_pending(id);
      return std::unexpected("turn cancelled while waiting for the IDE host");
    }
    auto now = std::chrono::steady_clock::now();
    auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    auto slice = std::min<std::chrono::steady_clock::duration>(remaining, kWaitSlice);
    if (slice == std::chrono::steady_clock::duration::zero()) {
      rpc.remove_pending(id);
      return std::unexpected("IDE host response deadline exceeded");
    }
    auto got = reply_rx.recv_until(now + slice);
    if (std::holds_alternative<Closed>(got))
      return std::unexpected("IDE host response channel closed");
    if (std::holds_alternative<TimedOut>(got)) continue;
    // No remove_pending is needed: a reply can only come through the sender that take_pending
    // handed out, and that call already erased the entry.
    HostReply reply = std::get<HostReply>(std::move(got));
    if (auto* error = std::get_if<HostError>(&reply))
      return std::unexpected("IDE host error " + std::to_string(error->code) + ": " +
                             error->message);
    return std::get<json::Value>(std::move(reply));
  }
}

// The "reference" and "session_id" keys must stay the same as those the registry's forget methods
// search for, or entries would no longer be dropped.
json::Value make_host_callback(std::string_view session_id, uint64_t epoch,
                               std::string_view reference) {
  json::Value callback = json::Value::object();
  callback["epoch"] = epoch;
  callback["reference"] = std::string(reference);
  callback["session_id"] = std::string(session_id);
  return callback;
}

void forget_callbacks(CallbackRegistry& registry, std::string_view reference) {
  registry.forget_reference(reference);
}

}  // namespace kiv::core
