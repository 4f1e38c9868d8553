// A scriptable audio input layer: what the device queries answer, whether
// the stream builds and plays, and, once it plays, buffers and errors that
// the test hands to the stream's own thread. Dropping the stream joins that
// thread, as a real layer does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio_input.h"

namespace kiv::testing {

// The scripted answers to each step of opening a stream; by default every step succeeds. Each is
// read when its call comes, so a script set later also changes calls on devices and streams that
// already exist. If two are set for one call, device_error wins over no_device, and play_error
// over sound_at_play.
struct FakeAudioScript {
  std::optional<std::string> device_error;
  bool no_device = false;
  std::expected<platform::AudioInputConfig, std::string> config =
      platform::AudioInputConfig{1, 16000, platform::SampleFormat::f32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Delivered by play itself, before it returns.
  std::vector<std::byte> sound_at_play;
};

// Holds the mutex, queue and counts that its devices and streams work on; they own it by
// shared_ptr, so it outlives them. It must itself be owned by a shared_ptr, or shared_from_this in
// default_input_device throws std::bad_weak_ptr.
class FakeAudioInput final : public platform::AudioInputLayer,
                             public std::enable_shared_from_this<FakeAudioInput> {
 public:
  explicit FakeAudioInput(FakeAudioScript script = {}) : script_(std::move(script)) {}

  void set_script(FakeAudioScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Hands one buffer to the playing stream and waits until its callback
  // returned; false when no stream plays.
  bool deliver(std::vector<std::byte> bytes) { return push(Item{std::move(bytes)}); }
  // Shares the queue with deliver, so errors and buffers reach the callbacks in the order they
  // were pushed.
  bool fail(std::string error) { return push(Item{std::move(error)}); }

  bool wait_for_playing(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return playing_; });
  }
  // Needs the stream gone, not just stopped: playing_ falls at the start of the stream's
  // destructor, streams_ only after its thread is joined. Also true at once when no stream was
  // built.
  bool wait_for_stopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !playing_ && streams_ == 0; });
  }
  // Counts attempts, including those the script answers with an error or no device.
  int devices_opened() {
    std::lock_guard lock(mutex_);
    return devices_opened_;
  }
  int streams_built() {
    std::lock_guard lock(mutex_);
    return streams_built_;
  }
  int live_streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  std::optional<platform::AudioInputConfig> last_stream_config() {
    std::lock_guard lock(mutex_);
    return last_config_;
  }

  std::expected<std::unique_ptr<platform::AudioInputDevice>, std::string> default_input_device()
      override;

 private:
  struct Item {
    std::variant<std::vector<std::byte>, std::string> payload;
  };
  class Device;
  class Stream;

  // Queues one item and blocks until the stream's thread has handled it or the stream stops. Items
  // are numbered: with queued_ and handled_ both at 4, the new one gets 5 and the wait ends when
  // handled_ reaches 5. A callback on the stream's thread must not call this, as it would wait for
  // its own return.
  bool push(Item item) {
    std::unique_lock lock(mutex_);
    if (!playing_) return false;
    const std::uint64_t mine = ++queued_;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    changed_.wait(lock, [&] { return handled_ >= mine || !playing_; });
    // False here means the stream was dropped first: the item may be discarded, or its callback
    // may still be running.
    return handled_ >= mine;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  FakeAudioScript script_;
  int devices_opened_ = 0;
  int streams_built_ = 0;
  int streams_ = 0;
  bool playing_ = false;
  std::optional<platform::AudioInputConfig> last_config_;
  std::deque<Item> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t handled_ = 0;
};

class FakeAudioInput::Stream final : public platform::AudioInputStream {
 public:
  Stream(std::shared_ptr<FakeAudioInput> layer, platform::AudioDataCallback on_data,
         platform::AudioErrorCallback on_error)
      : layer_(std::move(layer)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Stops the thread in two locked steps with the join between them, unlocked, because run needs
  // the mutex to wake and see stop_. The stream must not be destroyed from a callback on its own
  // thread, since a thread cannot join itself.
  ~Stream() override {
    {
      std::lock_guard lock(layer_->mutex_);
      stop_ = true;
      layer_->playing_ = false;
      layer_->changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(layer_->mutex_);
    layer_->queue_.clear();
    --layer_->streams_;
    layer_->changed_.notify_all();
  }

  std::expected<void, std::string> play() override {
    std::unique_lock lock(layer_->mutex_);
    if (layer_->script_.play_error) return std::unexpected(*layer_->script_.play_error);
    if (!layer_->script_.sound_at_play.empty()) {
      // Copied because the lock is released for the callback, and set_script may replace the
      // script meanwhile. This callback runs on the caller's thread and does not count in
      // handled_.
      auto sound = layer_->script_.sound_at_play;
      lock.unlock();
      on_data_(std::span<const std::byte>(sound));
      lock.lock();
    }
    // The new thread blocks on the mutex held here, so it cannot look at the queue before playing_
    // is set.
    thread_ = std::thread([this] { run(); });
    layer_->playing_ = true;
    layer_->changed_.notify_all();
    return {};
  }

 private:
  void run() {
    std::unique_lock lock(layer_->mutex_);
    while (true) {
      layer_->changed_.wait(lock, [&] { return stop_ || !layer_->queue_.empty(); });
      // Checked before the queue, so items still waiting at the stop are not delivered.
      if (stop_) return;
      Item item = std::move(layer_->queue_.front());
      layer_->queue_.pop_front();
      // Released so that the callback can query the layer and the destructor can set stop_
      // meanwhile.
      lock.unlock();
      if (auto* bytes = std::get_if<std::vector<std::byte>>(&item.payload)) {
        on_data_(std::span<const std::byte>(*bytes));
      } else {
        on_error_(std::get<std::string>(item.payload));
      }
      lock.lock();
      // Raised only after the callback returned, so a test can look at the callback's effects once
      // deliver returns true.
      ++layer_->handled_;
      layer_->changed_.notify_all();
    }
  }

  std::shared_ptr<FakeAudioInput> layer_;
  platform::AudioDataCallback on_data_;
  platform::AudioErrorCallback on_error_;
  std::thread thread_;
  bool stop_ = false;
};

class FakeAudioInput::Device final : public platform::AudioInputDevice {
 public:
  explicit Device(std::shared_ptr<FakeAudioInput> layer) : layer_(std::move(layer)) {}

  std::expected<platform::AudioInputConfig, std::string> default_input_config() override {
    std::lock_guard lock(layer_->mutex_);
    return layer_->script_.config;
  }

  std::expected<std::unique_ptr<platform::AudioInputStream>, std::string> build_input_stream(
      const platform::AudioInputConfig& config, platform::AudioDataCallback on_data,
      platform::AudioErrorCallback on_error) override {
    std::lock_guard lock(layer_->mutex_);
    if (layer_->script_.build_error) return std::unexpected(*layer_->script_.build_error);
    ++layer_->streams_built_;
    ++layer_->streams_;
    layer_->last_config_ = config;
    return std::make_unique<Stream>(layer_, std::move(on_data), std::move(on_error));
  }

 private:
  std::shared_ptr<FakeAudioInput> layer_;
};

inline std::expected<std::unique_ptr<platform::AudioInputDevice>, std::string>
FakeAudioInput::default_input_device() {
  std::lock_guard lock(mutex_);
  ++devices_opened_;
  if (script_.device_error) return std::unexpected(*script_.device_error);
  if (script_.no_device) return std::unique_ptr<platform::AudioInputDevice>();
  return std::make_unique<Device>(shared_from_this());
}

}  // namespace kiv::testing

namespace kiv::testing {

// A real layer with every delivered byte and every stream error counted,
// so that a test knows when what it fed the device has been delivered.
class CountingAudioInput final : public platform::AudioInputLayer {
 public:
  explicit CountingAudioInput(std::shared_ptr<platform::AudioInputLayer> inner)
      : inner_(std::move(inner)), counts_(std::make_shared<Counts>()) {}

  std::size_t bytes() const { return counts_->bytes; }
  std::size_t errors() const { return counts_->errors; }

  std::expected<std::unique_ptr<platform::AudioInputDevice>, std::string> default_input_device()
      override {
    auto device = inner_->default_input_device();
    // An error or a null device is passed on as it is; only a real device gets the counting
    // wrapper.
    if (!device || !*device) return device;
    return std::make_unique<Device>(std::move(*device), counts_);
  }

 private:
  // Shared with the devices and the callbacks, so a stream can still count after the layer or
  // device object is gone. Atomic, as callbacks may run on another thread than the reader.
  struct Counts {
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> errors{0};
  };
  class Device final : public platform::AudioInputDevice {
   public:
    Device(std::unique_ptr<platform::AudioInputDevice> inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}
    std::expected<platform::AudioInputConfig, std::string> default_input_config() override {
      return inner_->default_input_config();
    }
    std::expected<std::unique_ptr<platform::AudioInputStream>, std::string> build_input_stream(
        const platform::AudioInputConfig& config, platform::AudioDataCallback on_data,
        platform::AudioErrorCallback on_error) override {
      return inner_->build_input_stream(
          config,
          [counts = counts_, on_data = std::move(on_data)](std::span<const std::byte> bytes) {
            on_data(bytes);
            // Added after the callback, so once bytes() shows 640 for two buffers of 320, the
            // receiver has already handled both.
            counts->bytes += bytes.size();
          },
          [counts = counts_, on_error = std::move(on_error)](std::string_view error) {
            on_error(error);
            ++counts->errors;
          });
    }

   private:
    std::unique_ptr<platform::AudioInputDevice> inner_;
    std::shared_ptr<Counts> counts_;
  };

  std::shared_ptr<platform::AudioInputLayer> inner_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace kiv::testing
