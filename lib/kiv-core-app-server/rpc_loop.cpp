#include "kiv-core-app-server/rpc_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/frame.h"

namespace kiv::core {

namespace {

// Unbounded channel between the reader thread and the loop. Shared by both
// so the reader may outlive the loop (the process does not join it).
template <class T>
class Channel {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

// Linux keeps at most 15 bytes of a thread name.
void name_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

LoopError reader_error(const FrameError& e) {
  std::string_view m = e.message;
  if (m == "failed to fill whole buffer") return {"unexpected end of input", e.message};
  if (m.starts_with("invalid frame length") || m == "Content-Length is required" ||
      m == "stream did not contain valid UTF-8")
    return {"invalid data", e.message};
  if (m.find("integer") != std::string_view::npos || m.find("number") != std::string_view::npos ||
      m.find("digit") != std::string_view::npos)
    return {"invalid data", e.message};
  return {"read failure", e.message};
}

}  // namespace

std::expected<void, LoopError> rpc_event_loop(std::shared_ptr<ProductContext> context, int in_fd,
                                              int out_fd) {
  auto frames = std::make_shared<Channel<FrameOutcome>>();
  try {
    std::thread reader([frames, in_fd] {
      name_thread("stdin-reader");
      FrameReader input(in_fd);
      for (;;) {
        FrameOutcome outcome = input.read_frame();
        bool last = !std::holds_alternative<std::string>(outcome);
        frames->push(std::move(outcome));
        if (last) return;
      }
    });
    reader.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(LoopError{"thread start failure", e.what()});
  }

  auto write = [&](const Response& response) -> std::expected<void, LoopError> {
    if (auto done = write_frame(out_fd, encode(response)); !done)
      return std::unexpected(LoopError{"output failure", done.error()});
    return {};
  };

  for (;;) {
    FrameOutcome outcome = frames->pop();
    if (std::holds_alternative<EndOfInput>(outcome)) return {};
    if (const auto* error = std::get_if<FrameError>(&outcome))
      return std::unexpected(reader_error(*error));
    auto message = decode_incoming(std::get<std::string>(outcome));
    if (!message) {
      // The offending body's id is never trusted: the reply always has id 0.
      Response reply{RequestId::number(0), std::nullopt, invalid_params_error(message.error()),
                     std::nullopt};
      if (auto done = write(reply); !done) return done;
      continue;
    }
    // Notifications are dropped; replies to the core's own requests have no
    // caller yet, since the core sends none so far.
    const auto* request = std::get_if<Request>(&*message);
    if (!request) continue;
    GateOutcome outcome_of_gate = product_context_gate(*context, request->method, request->params);
    Response reply{request->id, std::nullopt, std::nullopt, reply_trace(request->trace)};
    if (auto* result = std::get_if<json::Value>(&outcome_of_gate.answer))
      reply.result = std::move(*result);
    else
      reply.error = std::get<RpcError>(std::move(outcome_of_gate.answer));
    if (auto done = write(reply); !done) return done;
    if (outcome_of_gate.stop) return {};
  }
}

}  // namespace kiv::core
