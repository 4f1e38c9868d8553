/*
 * Turns several blocking sources into events on one channel: small detached threads each wait on a
 * source and send into it, while Loop::run takes the events out and handles them on the calling
 * thread. A product call goes to a worker thread of its own, whose reply comes back through the
 * same channel; other requests are answered at once through the context gate. A request of the
 * core's own is recorded with its callback before it is written, and the host's later response
 * must match that record to reach the waiting call. An error returned by a handler ends the loop.
 */
#include "kiv-core-app-server/rpc_loop.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/json.h"
#include "kiv-core-app-server/channel.h"
#include "kiv-core-app-server/product_failure.h"

namespace kiv::core {

namespace {

using EventSender = Sender<LoopEvent>;

// Linux keeps at most 15 bytes of a thread name.
void name_thread(std::string_view name) {
  // pthread_setname_np refuses a longer name instead of shortening it, so the cut comes first:
  // "product-contract" has 16 characters and becomes "product-contrac". The copy also supplies the
  // terminating zero that a view need not have.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Starts a detached thread; the process ends without joining it.
template <class F>
std::expected<void, LoopError> start_thread(std::string_view name, F body) {
  // The std::thread constructor throws when the system cannot create a thread; turning that into a
  // LoopError lets it travel the same path as read and write failures.
  try {
    std::thread thread([name = std::string(name), body = std::move(body)]() mutable {
      name_thread(name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(LoopError{"thread start failure", e.what()});
  }
  return {};
}

// The kind is chosen by matching the message text, so rewording a message in the frame reader can
// change the kind reported here. Text that matches no test becomes "read failure"; the message
// itself is passed on unchanged.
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

void read_frames(int in_fd, EventSender events) {
  FrameReader input(in_fd);
  for (;;) {
    FrameOutcome outcome = input.read_frame();
    // Any outcome but a string is the end of input or a frame error. It is still sent, so the loop
    // learns why reading ended, and only then does the thread return.
    bool last = !std::holds_alternative<std::string>(outcome);
    // The send must stand first in this condition: testing `last` before it would drop the final
    // event.
    if (!events.send(FrameRead{std::move(outcome)}) || last) return;
  }
}

void forward_notifications(Receiver<Notification> source, EventSender events) {
  while (auto item = source.recv())
    if (!events.send(OutboundNotification{std::move(*item)})) return;
}

void forward_host_requests(Receiver<Request> source, EventSender events) {
  while (auto item = source.recv())
    if (!events.send(HostCall{std::move(*item)})) return;
}

// A product call's worker when no session runtime is installed.
void refuse_product_call(Request request, const WorkerReply& reply) {
  // The refusal goes through `reply` and not straight to the output, so that writing stays with
  // the loop's thread.
  reply(Response{std::move(request.id), std::nullopt,
                 product_call_refusal(kExecutionNotEnabled, json::Value::array()),
                 std::move(request.trace)});
}

class Loop {
 public:
  Loop(std::shared_ptr<ProductContext> context, int out_fd)
      : context_(std::move(context)), out_fd_(out_fd) {}

  std::expected<void, LoopError> run(int in_fd) {
    std::optional<Receiver<Request>> outbound = context_->host_rpc->take_outbound();
    auto [notify_tx, notify_rx] = make_channel<Notification>();
    // Nothing in the core produces notifications: the bridge ends at once.
    notify_tx.reset();
    auto [events_tx, events_rx] = make_channel<LoopEvent>();
    // Kept for workers started later: on_request copies this sender into each worker's reply
    // function.
    events_ = events_tx;

    if (auto started =
            start_thread("stdin-reader", [in_fd, tx = events_tx] { read_frames(in_fd, tx); });
        !started)
      return started;
    // The lambda is mutable because it moves its captured receiver out; from then on the receiver
    // belongs to this thread alone.
    if (auto started = start_thread("notify-bridge",
                                    [rx = std::move(notify_rx), tx = events_tx]() mutable {
                                      forward_notifications(std::move(rx), tx);
                                    });
        !started)
      return started;
    if (outbound) {
      if (auto started = start_thread("ide-host-rpc",
                                      [rx = std::move(*outbound), tx = events_tx]() mutable {
                                        forward_host_requests(std::move(rx), tx);
                                      });
          !started)
        return started;
    }
    events_tx.reset();

    for (;;) {
      std::optional<LoopEvent> event = events_rx.recv();
      if (!event) return {};
      // Events are handled one at a time, so a slow write or gate call delays everything queued
      // behind it.
      auto step = handle(std::move(*event));
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == Step::stop) return {};
    }
  }

 private:
  // A handler has three outcomes: go on, stop with success, or an error that makes run fail.
  enum class Step { next, stop };
  using Handled = std::expected<Step, LoopError>;

  Handled handle(LoopEvent event) {
    if (auto* frame = std::get_if<FrameRead>(&event)) return on_frame(std::move(frame->outcome));
    if (auto* note = std::get_if<OutboundNotification>(&event))
      return written(write_frame(out_fd_, encode(note->notification)));
    if (auto* reply = std::get_if<WorkerReplied>(&event))
      return written(write_frame(out_fd_, encode(reply->response)));
    return on_host_call(std::move(std::get<HostCall>(event).request));
  }

  // `then` counts only if the write succeeded, so a shutdown reply that cannot be written is
  // reported as an output failure and not as a normal stop.
  static Handled written(std::expected<void, std::string> done, Step then = Step::next) {
    if (!done) return std::unexpected(LoopError{"output failure", std::move(done.error())});
    return then;
  }

  Handled on_frame(FrameOutcome outcome) {
    if (std::holds_alternative<EndOfInput>(outcome)) return Step::stop;
    // A frame error ends the loop, while a well-framed body that fails to decode only earns an
    // error reply below and reading goes on.
    if (const auto* error = std::get_if<FrameError>(&outcome))
      return std::unexpected(reader_error(*error));
    auto message = decode_incoming(std::get<std::string>(outcome));
    if (!message) {
      // The offending body's id is never trusted: the reply always has id 0.
      Response reply{RequestId::number(0), std::nullopt, invalid_params_error(message.error()),
                     std::nullopt};
      return written(write_frame(out_fd_, encode(reply)));
    }
    if (auto* request = std::get_if<Request>(&*message)) return on_request(std::move(*request));
    // Notifications match neither branch and are dropped without an answer.
    if (auto* response = std::get_if<Response>(&*message)) route_host_reply(std::move(*response));
    return Step::next;
  }

  Handled on_request(Request request) {
    // A product call that arrives while the context is not Ready falls through to the gate and is
    // answered inline like other requests.
    if (is_product_call(request.method) &&
        product_context_state(*context_) == ProductContextState::Ready) {
      // The function holds its own copy of the sender and not `this`, because the detached worker
      // may outlive the Loop.
      WorkerReply reply = [tx = events_](Response response) {
        tx.send(WorkerReplied{std::move(response)});
      };
      auto started = start_thread(
          "product-contract",
          [context = context_, request = std::move(request), reply = std::move(reply)]() mutable {
            if (context->runtime)
              context->runtime->handle_product_call(context, std::move(request), std::move(reply));
            else
              refuse_product_call(std::move(request), reply);
          });
      if (!started) return std::unexpected(std::move(started.error()));
      return Step::next;
    }
    std::string trace = reply_trace(request.trace);
    GateOutcome gate = product_context_gate(*context_, request.method, request.params);
    // Only the id is moved out of the request; its method is still read below to recognise
    // "shutdown".
    Response reply{std::move(request.id), std::nullopt, std::nullopt, std::move(trace)};
    if (auto* result = std::get_if<json::Value>(&gate.answer))
      reply.result = std::move(*result);
    else
      reply.error = std::get<RpcError>(std::move(gate.answer));
    bool stop = gate.stop || request.method == "shutdown";
    return written(write_frame(out_fd_, encode(reply)), stop ? Step::stop : Step::next);
  }

  // A reply to one of the core's own requests goes to its waiting call only
  // when it echoes the callback recorded for its id.
  void route_host_reply(Response response) {
    const auto* number = std::get_if<int64_t>(&response.id.value);
    // The core's own requests are looked up by non-negative integer ids, so a response with a
    // string or negative id is ignored.
    if (!number || *number < 0) return;
    uint64_t id = uint64_t(*number);
    const json::Value* echoed =
        response.result ? json::find_member(*response.result, "callback") : nullptr;
    // A success echoes the callback inside its result and a failure inside the error's data; the
    // result is tried first.
    if (!echoed && response.error && response.error->data)
      echoed = json::find_member(*response.error->data, "callback");
    // A missing or wrong echo returns before take_pending, which leaves the waiting call in place.
    if (!echoed || !context_->callbacks->take_matching(id, *echoed)) return;
    std::optional<Sender<HostReply>> waiting = context_->host_rpc->take_pending(id);
    if (!waiting) return;
    // When a response holds both members the error wins, even if the callback was found in the
    // result.
    if (response.error)
      waiting->send(HostError{response.error->code, std::move(response.error->message)});
    else
      waiting->send(response.result ? std::move(*response.result) : json::Value());
  }

  // One of the core's own requests is written only while its call waits and
  // its callback names an open, uncancelled session of the same epoch.
  Handled on_host_call(Request request) {
    const auto* number = std::get_if<int64_t>(&request.id.value);
    if (!number || *number < 0) return Step::next;
    uint64_t id = uint64_t(*number);
    // The call may have stopped waiting while its request sat in the channel; such a request is
    // dropped without ending the loop.
    if (!context_->host_rpc->is_pending(id)) return Step::next;
    const json::Value* callback =
        request.params ? json::find_object(*request.params, "callback") : nullptr;
    if (!callback) return Step::next;
    const std::string* session = json::find_string(*callback, "session_id");
    if (!session) return Step::next;
    const json::Value* epoch = json::find_member(*callback, "epoch");
    if (!epoch || !epoch->is_number_integer()) return Step::next;
    // Negative epochs are turned away here because the conversion below would wrap -1 to
    // 18446744073709551615.
    if (!epoch->is_number_unsigned() && epoch->get<int64_t>() < 0) return Step::next;
    if (!context_->runtime) return Step::next;
    // The callback is recorded as part of the session check and before the write, so the record
    // that route_host_reply compares against exists by the time the host can answer.
    bool open = context_->runtime->with_open_session(
        *session, epoch->get<uint64_t>(), [&] { context_->callbacks->record(id, *callback); });
    if (!open) return Step::next;
    return written(write_frame(out_fd_, encode(request)));
  }

  std::shared_ptr<ProductContext> context_;
  int out_fd_;
  EventSender events_;
};

}  // namespace

std::expected<void, LoopError> rpc_event_loop(std::shared_ptr<ProductContext> context, int in_fd,
                                              int out_fd) {
  Loop loop(std::move(context), out_fd);
  return loop.run(in_fd);
}

}  // namespace kiv::core
