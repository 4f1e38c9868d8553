/*
 * Runs a callable on a pthread whose stack size the caller picks. Both spawn functions go through
 * start_thread, which passes the name and body to thread_main in a heap-allocated Start. started_
 * marks that a join is still owed, and a move hands it over so that only one object joins.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace kiv::platform {
namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Linux refuses a name longer than 15 bytes plus the terminator, so a 20-byte name is cut rather
  // than lost.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

std::string error_text(int code) {
  return std::error_code(code, std::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

}  // namespace

StackThread::StackThread(StackThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first, so the assignment blocks until its body returns;
    // overwriting handle_ without this would lose the handle needed to join it.
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

StackThread::~StackThread() { join(); }

namespace {

std::expected<pthread_t, std::string> start_thread(std::string name, std::size_t stack_bytes,
                                                   std::move_only_function<void()> body,
                                                   bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(error_text(rc));
  // The first failing step, such as a stack below the system's minimum, leaves its code in rc and
  // the later ones are skipped.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle{};
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  if (rc == 0) rc = pthread_create(&handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_text(rc));
  // The new thread may already have deleted the Start, so the pointer is let go without being
  // read. On failure, start still owns it and frees it.
  start.release();  // owned by the new thread now
  return handle;
}

}  // namespace

std::expected<void, std::string> StackThread::spawn_detached(std::string name,
                                                             std::size_t stack_bytes,
                                                             std::move_only_function<void()> body) {
  auto started = start_thread(std::move(name), stack_bytes, std::move(body), true);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<StackThread, std::string> StackThread::spawn(std::string name,
                                                           std::size_t stack_bytes,
                                                           std::function<void()> body) {
  auto handle = start_thread(std::move(name), stack_bytes, std::move(body), false);
  if (!handle) return std::unexpected(std::move(handle.error()));
  StackThread thread;
  thread.handle_ = *handle;
  thread.started_ = true;
  return thread;
}

void StackThread::join() {
  // Makes a second call, or one on an empty or moved-from object, do nothing.
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace kiv::platform
