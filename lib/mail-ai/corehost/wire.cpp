/*
 * Exchanges length-prefixed JSON frames with the core and runs a call from request to reply.
 * core_call writes its request under the writer lock, then reads frame after frame, passing the
 * core's own requests to the dispatcher until the reply with its id arrives. A reply with another
 * id is dropped, not kept for another caller, so calls on one connection must not overlap.
 */
#include "mail-ai/corehost/wire.h"

#include "mail-ai/corehost/requests.h"
#include "platform/process.h"

namespace kiv::ai {
namespace {

std::expected<std::string, std::string> read_frame(CoreConnection& connection) {
  // Held over header and body together; otherwise a second reader could take the body that belongs
  // to this header.
  std::lock_guard lock(connection.reader_mutex);
  auto length = connection.reader.read_header();
  if (!length) return std::unexpected("read: " + length.error());
  auto body = connection.reader.read_body(*length);
  if (!body) return std::unexpected("read: " + body.error());
  return std::move(*body);
}

bool is_reply_to(const json::Value& message, std::uint64_t id) {
  const json::Value* got = json::find_member(message, "id");
  if (!got || !got->is_number_integer()) return false;
  if (got->is_number_unsigned()) return got->get<std::uint64_t>() == id;
  // The sign is tested before the cast, since -1 would turn into the largest unsigned id.
  return got->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(got->get<std::int64_t>()) == id;
}

}  // namespace

std::expected<void, std::string> write_core_frame(int fd, const json::Value& value) {
  const std::string body = json::write_sorted_compact(value);
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  return platform::write_all_fd(fd, frame);
}

std::expected<json::Value, std::string> core_call(CoreConnection& connection,
                                                  std::string_view method,
                                                  std::optional<json::Value> params,
                                                  DomainDispatcher& dispatcher) {
  const std::uint64_t id = connection.next_id.fetch_add(1);
  const json::Value request{{"id", id},
                            {"method", std::string(method)},
                            {"params", params ? std::move(*params) : json::Value()}};
  {
    std::lock_guard lock(connection.writer_mutex);
    if (!connection.writer) return std::unexpected("core stdin already closed");
    if (auto written = write_core_frame(connection.writer.get(), request); !written) {
      return std::unexpected("write " + std::string(method) + ": " + written.error());
    }
  }
  for (;;) {
    // Looked at between frames only; a read already waiting ends when the core's output does.
    if (connection.cancelled->load()) return std::unexpected(std::string(kCancelledCallText));
    auto body = read_frame(connection);
    if (!body) return std::unexpected(body.error());
    json::ParseOptions options;
    // With a repeated member the last one counts: {"id":1,"id":2} is read as id 2.
    options.duplicates = json::Duplicates::last_wins;
    auto message = json::parse_strict(*body, options);
    if (!message) return std::unexpected("frame json: " + message.error().message);
    if (!message->is_object() || message->empty()) continue;
    const bool has_method = message->contains("method");
    // Tested before the id, because a request from the core may carry the same number as this call
    // and would pass for its reply.
    if (has_method) {
      if (message->contains("id")) dispatch_core_request(connection, *message, dispatcher);
      continue;  // a notification otherwise
    }
    if (!is_reply_to(*message, id)) continue;
    if (const json::Value* error = json::find_member(*message, "error")) {
      return std::unexpected(json::write_sorted_compact(*error));
    }
    const json::Value* result = json::find_member(*message, "result");
    // A reply with neither error nor result succeeds with null.
    return result ? *result : json::Value();
  }
}

}  // namespace kiv::ai
