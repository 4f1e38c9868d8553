/*
 * Records from the default source of a PulseAudio server. PulseLayer looks up that source and its
 * sample spec over a short-lived connection; PulseDevice turns them into a config and opens a new
 * connection for each stream. Sound then travels on the loop's thread from on_read through deliver
 * to the data callback. The loop's lock guards the libpulse objects and the stream's flags:
 * libpulse callbacks run with it held, while other threads take it, sleep in
 * pa_threaded_mainloop_wait and are woken by the callbacks' signals. A stream needs create, then
 * play; take_in_captured does nothing before play has succeeded.
 */
#include "platform/pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::platform {
namespace {

constexpr pa_usec_t kFragmentUsec = 10'000;  // one callback per 10 ms of sound

// Reads the context's last error, so it has to be called before another call on the context
// replaces it.
std::string pa_text(pa_context* context, std::string_view what) {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

// A main loop thread and one context on it. Every PulseAudio call outside
// the loop's own thread runs under the loop's lock.
class PulseConnection {
 public:
  static std::expected<std::unique_ptr<PulseConnection>, std::string> open(
      const std::string& server) {
    // Owned from the first step, so every early return below is cleaned up by the destructor. The
    // private constructor rules out make_unique.
    auto connection = std::unique_ptr<PulseConnection>(new PulseConnection);
    if (!connection->loop_) return std::unexpected(std::string("main loop unavailable"));
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "KIV Mail");
    if (!connection->context_) return std::unexpected(std::string("context unavailable"));
    // The raw pointer stays valid when the unique_ptr is moved, because the object itself does not
    // move.
    pa_context_set_state_callback(connection->context_, &PulseConnection::on_state,
                                  connection.get());
    // No lock is needed up to here, as the loop's thread does not run yet. An empty server name
    // becomes null, which lets libpulse choose its default server.
    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pa_text(connection->context_, "connect"));
    if (pa_threaded_mainloop_start(connection->loop_) < 0)
      return std::unexpected(std::string("main loop did not start"));
    connection->started_ = true;
    // Declared after `connection`, so an error return releases the lock before the destructor
    // runs; stopping the loop joins its thread, which would deadlock with the lock held.
    Lock lock(connection->loop_);
    while (true) {
      pa_context_state_t state = pa_context_get_state(connection->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return std::unexpected(pa_text(connection->context_, "connect"));
      // Gives up the lock while it sleeps and holds it again on return. A wake-up says only that
      // something changed, so the state is read anew.
      pa_threaded_mainloop_wait(connection->loop_);
    }
    return connection;
  }

  // Copes with each stage at which open can give up: without a started thread there is nothing to
  // lock or stop. The state callback is removed first, so that the disconnect does not report
  // itself as a failure.
  ~PulseConnection() {
    if (context_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    // Joins the loop's thread: no callback of this connection runs after.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits under the lock until the operation is done; false when the
  // connection failed meanwhile.
  bool finish(pa_operation* operation) {
    // Takes over the caller's reference to the operation. Null means the request could not be
    // issued, and a cancelled operation also ends as false.
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
      pa_threaded_mainloop_wait(loop_);
    }
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
  }

  // Also called when the context fails; the owner of the stream hears of it.
  std::function<void()> on_failure;

 private:
  PulseConnection() : loop_(pa_threaded_mainloop_new()) {}

  // Runs with the loop's lock held. The signal is sent for good states too, since open waits for
  // READY and finish watches for a failure.
  static void on_state(pa_context* context, void* raw) {
    auto* self = static_cast<PulseConnection*>(raw);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->on_failure) self->on_failure();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// What the data callback is given for a source format, and what the
// stream asks of the server: the same spec, little-endian.
struct PulseDelivery {
  SampleFormat format;
  pa_sample_format_t requested;
  bool packed24;  // 3-byte samples widened to the 4-byte form
};

// Big-endian sources are requested as little-endian and the server converts. Both 24-bit layouts
// end up as i24: the 3-byte one is widened here, the 4-byte one passes through unchanged.
std::optional<PulseDelivery> pulse_delivery_for(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return PulseDelivery{SampleFormat::u8, PA_SAMPLE_U8, false};
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return PulseDelivery{SampleFormat::i16, PA_SAMPLE_S16LE, false};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return PulseDelivery{SampleFormat::i24, PA_SAMPLE_S24LE, true};
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return PulseDelivery{SampleFormat::i24, PA_SAMPLE_S24_32LE, false};
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return PulseDelivery{SampleFormat::i32, PA_SAMPLE_S32LE, false};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return PulseDelivery{SampleFormat::f32, PA_SAMPLE_FLOAT32LE, false};
    default:
      return std::nullopt;  // A-law, µ-law and anything newer
  }
}

// Owns its connection, so each stream has its own loop thread. Its callbacks hold a raw `this`, so
// the object must stay at one address from create on. It must not be destroyed from inside its own
// callbacks, because the destructor locks and joins the loop's thread.
class PulseStream final : public AudioInputStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> connection, std::string source, pa_sample_spec spec,
              bool packed24, AudioDataCallback on_data, AudioErrorCallback on_error)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        spec_(spec),
        packed24_(packed24),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  std::expected<void, std::string> create() {
    PulseConnection::Lock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Microphone", &spec_, nullptr);
    if (!stream_) return std::unexpected(pa_text(connection_->context(), "stream"));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // Routes the loss of the whole connection into the same single report as a failure of the
    // stream.
    connection_->on_failure = [this] { report("server connection lost"); };
    return {};
  }

  ~PulseStream() override {
    {
      PulseConnection::Lock lock(connection_->loop());
      // Everything that could call back into this object is detached before the disconnect, which
      // itself changes the stream's state.
      connection_->on_failure = nullptr;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // A stream that play never connected is still UNCONNECTED and only needs its reference
        // dropped.
        if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    // Done by hand, outside the lock: as the first member, connection_ would otherwise be
    // destroyed last, when the callbacks and the widening buffer are already gone while the thread
    // still runs.
    connection_.reset();  // stops and joins the loop's thread
  }

  std::expected<void, std::string> play() override {
    PulseConnection::Lock lock(connection_->loop());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every member "server's choice"
    // Bytes of one fragment: 48000 Hz stereo 16-bit gives 480 frames of 4 bytes, so 1920.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    // DONT_MOVE ties the stream to the chosen source; ADJUST_LATENCY asks the server to fit the
    // source's latency to the fragment size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0)
      return std::unexpected(pa_text(connection_->context(), "record"));
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state))
        return std::unexpected(pa_text(connection_->context(), "record"));
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // Set only once the stream is ready: until then report stays silent, and a failure reaches the
    // caller solely as play's return value.
    playing_ = true;
    return {};
  }

  // Blocks until the sound captured up to this call has gone through on_read, the stream fails or
  // the time is up. It fixes a target position in the stream first and then waits for the read
  // index to reach it; sound captured later does not move the target.
  void take_in_captured(std::chrono::milliseconds bound) override {
    PulseConnection::Lock lock(connection_->loop());
    if (!playing_ || failed_) return;
    // The reply tells what the server queued for this stream and, as the
    // source's latency, what the source holds or is still passing on to
    // the queue: together, everything captured before the stop.
    if (!connection_->finish(pa_stream_update_timing_info(stream_, &PulseStream::on_done, this)))
      return;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
    // Both parts are byte positions in the stream's spec: a write index of 96000 plus 5 ms at
    // 48000 Hz stereo 16-bit (240 frames, 960 bytes) gives 96960.
    const std::int64_t captured = timing->write_index + static_cast<std::int64_t>(pa_usec_to_bytes(
                                                            timing->source_usec, &spec_));
    struct Wake {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } wake{connection_->loop()};
    // Without a timer the wait below would hang on a source that has stopped delivering, since
    // only a delivery or a failure would wake it.
    pa_time_event* deadline = pa_context_rttime_new(
        connection_->context(),
        pa_rtclock_now() + static_cast<pa_usec_t>(bound.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* raw) {
          auto* w = static_cast<Wake*>(raw);
          w->expired = true;
          pa_threaded_mainloop_signal(w->loop, 0);
        },
        &wake);
    waiting_ = true;
    // The position is checked before the first wait, so an already drained stream returns at once.
    while (!wake.expired && !failed_) {
      timing = pa_stream_get_timing_info(stream_);
      // Each drop moves the local read index on.
      if (!timing || timing->read_index_corrupt || timing->read_index >= captured) break;
      pa_threaded_mainloop_wait(connection_->loop());
    }
    waiting_ = false;
    // The timer points at `wake` on this stack frame, so it must be freed before the return, still
    // under the lock.
    if (deadline) pa_threaded_mainloop_get_api(connection_->loop())->time_free(deadline);
  }

 private:
  // Only wakes finish, which takes the outcome from the operation's state.
  static void on_done(pa_stream*, int, void* raw) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(raw)->connection_->loop(), 0);
  }

  // Passes on the first failure after play and drops later ones, as a lost connection can fail
  // both the context and the stream. The error callback runs with the loop's lock held.
  void report(std::string_view what) {
    if (!playing_ || failed_) return;
    failed_ = true;
    if (on_error_) on_error_(what);
  }

  static void on_state(pa_stream* stream, void* raw) {
    auto* self = static_cast<PulseStream*>(raw);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->report("stream failed");
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* raw) {
    auto* self = static_cast<PulseStream*>(raw);
    // Empties the queue, because one callback can stand for several fragments.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means an empty buffer, for which there is nothing to drop. A hole has a length
      // but no data and must still be dropped, or the read index would stay in front of it.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data null) carries no samples.
      if (data) self->deliver(static_cast<const std::byte*>(data), bytes);
      pa_stream_drop(stream);
    }
    // Lets take_in_captured look at the read index again; without a waiter the signal is spared.
    if (self->waiting_) pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  // The span given to the callback is valid only during the call: it points either at libpulse's
  // fragment, which is dropped right after, or at widened_, which the next delivery overwrites.
  void deliver(const std::byte* data, std::size_t bytes) {
    if (!packed24_) {
      on_data_(std::span<const std::byte>(data, bytes));
      return;
    }
    widen_packed24(std::span<const std::byte>(data, bytes), widened_);
    on_data_(std::span<const std::byte>(widened_.data(), widened_.size()));
  }

  std::unique_ptr<PulseConnection> connection_;
  std::string source_;
  // The spec requested from the server, with 3-byte samples when packed24_ is set, so byte counts
  // computed from it match the stream's indexes and not the widened output.
  pa_sample_spec spec_;
  bool packed24_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool playing_ = false;  // under the loop's lock
  bool failed_ = false;
  bool waiting_ = false;  // take_in_captured listens for deliveries
  // Kept between deliveries to reuse its memory; touched only on the loop's thread.
  std::vector<std::byte> widened_;
};

// Holds a snapshot of the source's name and spec from the time of the lookup, and no connection.
class PulseDevice final : public AudioInputDevice {
 public:
  PulseDevice(std::string server, std::string source, pa_sample_spec spec)
      : server_(std::move(server)), source_(std::move(source)), spec_(spec) {}

  std::expected<AudioInputConfig, std::string> default_input_config() override {
    auto delivery = pulse_delivery_for(spec_.format);
    if (!delivery)
      return std::unexpected(std::string("unsupported sample format ") +
                             pa_sample_format_to_string(spec_.format));
    return AudioInputConfig{spec_.channels, spec_.rate, delivery->format};
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const AudioInputConfig& config, AudioDataCallback on_data,
      AudioErrorCallback on_error) override {
    auto delivery = pulse_delivery_for(spec_.format);
    // Only the sample format has to match the source; rate and channel count may differ, and the
    // server then converts.
    if (!delivery || delivery->format != config.format)
      return std::unexpected(std::string("sample format differs from the source's"));
    pa_sample_spec spec{delivery->requested, config.sample_rate,
                        static_cast<std::uint8_t>(config.channels)};
    // The channel count is tested before narrowing: 258 channels would become 2 in the 8-bit field
    // and pass as valid.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return std::unexpected(std::string("invalid stream configuration"));
    auto connection = PulseConnection::open(server_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto stream =
        std::make_unique<PulseStream>(std::move(*connection), source_, spec, delivery->packed24,
                                      std::move(on_data), std::move(on_error));
    // On failure the stream's destructor takes the connection down as well.
    if (auto created = stream->create(); !created) return std::unexpected(created.error());
    return stream;
  }

 private:
  std::string server_;
  std::string source_;
  pa_sample_spec spec_;
};

class PulseLayer final : public AudioInputLayer {
 public:
  explicit PulseLayer(std::string server) : server_(std::move(server)) {}

  // Tells two outcomes apart: an error when the server can't be reached or asked, and a null
  // device as a success when there is no default source. The connection ends with this call.
  std::expected<std::unique_ptr<AudioInputDevice>, std::string> default_input_device() override {
    auto connection = PulseConnection::open(server_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    PulseConnection& c = **connection;
    // Declared after `connection`, so it is released before the connection's destructor locks and
    // stops the loop.
    PulseConnection::Lock lock(c.loop());

    struct Query {
      PulseConnection* connection;
      std::optional<std::string> name;
      std::optional<pa_sample_spec> spec;
    } query{&c, std::nullopt, std::nullopt};

    auto on_server = [](pa_context*, const pa_server_info* info, void* raw) {
      auto* q = static_cast<Query*>(raw);
      // Copied, because the info is valid only during the callback.
      if (info && info->default_source_name) q->name = info->default_source_name;
      pa_threaded_mainloop_signal(q->connection->loop(), 0);
    };
    if (!c.finish(pa_context_get_server_info(c.context(), on_server, &query)))
      return std::unexpected(pa_text(c.context(), "server info"));
    if (!query.name || query.name->empty()) return std::unique_ptr<AudioInputDevice>();

    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* raw) {
      auto* q = static_cast<Query*>(raw);
      // The callback comes once for the source found and once more with a non-zero eol and no
      // info; an unknown name yields only the latter kind and leaves spec empty.
      if (eol == 0 && info) q->spec = info->sample_spec;
      pa_threaded_mainloop_signal(q->connection->loop(), 0);
    };
    if (!c.finish(pa_context_get_source_info_by_name(c.context(), query.name->c_str(), on_source,
                                                     &query)))
      return std::unexpected(pa_text(c.context(), "source info"));
    // A default that names no source: no device.
    if (!query.spec) return std::unique_ptr<AudioInputDevice>();
    return std::make_unique<PulseDevice>(server_, *query.name, *query.spec);
  }

 private:
  std::string server_;
};

}  // namespace

void widen_packed24(std::span<const std::byte> packed, std::vector<std::byte>& out) {
  // A cut trailing sample is dropped with the rest of its frame by the
  // receiver anyway.
  const std::size_t samples = packed.size() / 3;
  // Whole samples only: 7 packed bytes hold 2 samples and give 8 bytes out. Resizing also discards
  // what an earlier, longer delivery left behind.
  out.resize(samples * 4);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::byte* in = packed.data() + i * 3;
    // The third byte is the highest, so its top bit is the sign, which the fourth byte repeats: 00
    // 00 80 becomes 00 00 80 ff, still -8388608, and ff ff 7f becomes ff ff 7f 00, still 8388607.
    const bool negative = (in[2] & std::byte{0x80}) != std::byte{0};
    std::byte* to = out.data() + i * 4;
    to[0] = in[0];
    to[1] = in[1];
    to[2] = in[2];
    to[3] = negative ? std::byte{0xff} : std::byte{0};
  }
}

// Contacts no server yet; a wrong name shows up only when a device is asked for.
std::shared_ptr<AudioInputLayer> make_pulse_audio_input(std::string server) {
  return std::make_shared<PulseLayer>(std::move(server));
}

}  // namespace kiv::platform
