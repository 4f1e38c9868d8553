// mail-ai-voice-bench [rounds=50] [runs=100]: the dictation's costs, each beside a
// baseline of the same run.
//   converter: 20 s of 48 kHz stereo float32 handed to the capture
//     converter in 10 ms buffers through the data callback the stream gets
//     (`rounds` times): the whole 20 s and each callback (on the wall clock
//     and in thread CPU time), beside a plain copy-and-sum pass over the
//     same buffers;
//   cancel to stream closed: on a real PulseAudio server (pipe source as
//     the microphone), from `cancel_voice_capture` of a playing recording to
//     the return of the stream's drop (stopped and its thread joined),
//     beside the same stream dropped directly (`runs` times);
//   finish to request sent: from `finish_voice_capture` of a recording that
//     took half a second (then 20 s) of tone to the upload's arrival at the
//     account fake, and to the transcript, beside the same upload alone
//     (`managed_post` of the same body).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "bench/support/account_rig.h"
#include "bench/support/run_figures.h"
#include "mail-ai/managed/transport.h"
#include "mail-ai/managed/voice/convert.h"
#include "mail-ai/managed/voice/disclosures.h"
#include "mail-ai/managed/voice/transcribe.h"
#include "platform/pulse_audio_input.h"
#include "tests/support/cpu_time.h"
#include "tests/support/servers/pulse_audio_server.h"
#include "tests/support/thread_names.h"

namespace {

using Clock = std::chrono::steady_clock;
using kiv::bench::Figures;
using kiv::bench::figures_of;
using namespace kiv::ai;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kBufferBytes = kRate / 100 * kChannels * sizeof(float);  // 10 ms
constexpr std::chrono::seconds kBound{30};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// `seconds` of a 440 Hz tone at half scale with a little noise, each
// channel a little apart, as the source delivers it.
std::vector<std::byte> tone(double seconds) {
  const auto frames = static_cast<std::size_t>(kRate * seconds);
  std::vector<float> samples(frames * kChannels);
  std::uint32_t noise = 12345;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < kChannels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double jitter = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
      samples[f * kChannels + c] = static_cast<float>(
          0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / kRate + c) + jitter);
    }
  }
  std::vector<std::byte> out(samples.size() * sizeof(float));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// What a baseline pass does with a buffer: copies it and sums its samples
// in order, so that it touches every byte once as the converter does.
volatile float g_sink;
void copy_and_sum(std::span<const std::byte> bytes, std::vector<std::byte>& scratch) {
  std::memcpy(scratch.data(), bytes.data(), bytes.size());
  float sum = 0.0f;
  for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
    float x;
    std::memcpy(&x, scratch.data() + at, sizeof x);
    sum = sum + x;
  }
  g_sink = sum;
}

struct Series {
  Figures whole;     // ms per 20 s
  Figures callback;  // µs per 10 ms buffer, wall clock
  Figures cpu;       // µs per 10 ms buffer, the thread's CPU time (no preemption in it)
};

// `rounds` of the 20 s in 10 ms buffers through `pass`, which a fresh round
// state gets from `make`: timed whole, per buffer on the wall clock, and per
// buffer in thread CPU time, a round each.
template <class Make>
Series buffer_series(const std::vector<std::byte>& sound, int rounds, Make make) {
  enum Timing { whole_round, wall_buffer, cpu_buffer };
  std::vector<double> whole, wall, cpu;
  for (int r = 0; r < 3 * rounds; ++r) {
    auto pass = make();
    const auto timing = static_cast<Timing>(r % 3);
    const auto start = Clock::now();
    for (std::size_t at = 0; at + kBufferBytes <= sound.size(); at += kBufferBytes) {
      const std::span<const std::byte> buffer(sound.data() + at, kBufferBytes);
      if (timing == whole_round) {
        pass(buffer);
      } else if (timing == wall_buffer) {
        const auto before = Clock::now();
        pass(buffer);
        wall.push_back(ms_between(before, Clock::now()) * 1000.0);
      } else {
        const double before = kiv::test::thread_cpu_seconds();
        pass(buffer);
        cpu.push_back((kiv::test::thread_cpu_seconds() - before) * 1e6);
      }
    }
    if (timing == whole_round) whole.push_back(ms_between(start, Clock::now()));
  }
  return {figures_of(std::move(whole)), figures_of(std::move(wall)), figures_of(std::move(cpu))};
}

void converter_figures(int rounds) {
  const auto sound = tone(20.0);
  const Series converter = buffer_series(sound, rounds, [] {
    auto buffer = std::make_shared<voice::CaptureBuffer>(kRate);
    auto callback = voice::data_callback_for(kiv::platform::SampleFormat::f32, buffer, kChannels);
    // The buffer's checks ride along: 20 s in, exactly the 640,000 bytes out.
    struct Checked {
      std::shared_ptr<voice::CaptureBuffer> buffer;
      kiv::platform::AudioDataCallback callback;
      std::size_t calls = 0;
      void operator()(std::span<const std::byte> bytes) {
        callback(bytes);
        if (++calls == 2000 &&
            (buffer->pcm.size() != voice::kPcmCapacity || buffer->loud_samples < 160)) {
          die("converter: 20 s did not give 640,000 loud bytes");
        }
      }
    };
    return Checked{buffer, std::move(callback)};
  });
  const Series baseline = buffer_series(sound, rounds, [] {
    return [scratch = std::vector<std::byte>(kBufferBytes)](
               std::span<const std::byte> bytes) mutable { copy_and_sum(bytes, scratch); };
  });
  std::printf(
      "converter, 20 s of 48 kHz stereo float32 in 10 ms buffers (%d rounds):\n"
      "  the 20 s:       p50 %.3f ms  p95 %.3f ms  max %.3f ms  (%.2fx copy-and-sum: p50 %.3f  "
      "p95 %.3f  max %.3f ms)\n",
      rounds, converter.whole.p50_ms, converter.whole.p95_ms, converter.whole.max_ms,
      converter.whole.p50_ms / baseline.whole.p50_ms, baseline.whole.p50_ms, baseline.whole.p95_ms,
      baseline.whole.max_ms);
  std::printf(
      "  each callback:  p50 %.2f us  p95 %.2f us  longest %.2f us = %.3f%% of its 10 ms  "
      "(%.2fx copy-and-sum: p50 %.2f  p95 %.2f  longest %.2f us)\n",
      converter.callback.p50_ms, converter.callback.p95_ms, converter.callback.max_ms,
      converter.callback.max_ms / 100.0, converter.callback.p50_ms / baseline.callback.p50_ms,
      baseline.callback.p50_ms, baseline.callback.p95_ms, baseline.callback.max_ms);
  std::printf(
      "  each callback in thread CPU time (clock reads included): p50 %.2f us  p95 %.2f us  "
      "longest %.2f us  (%.2fx copy-and-sum: p50 %.2f  p95 %.2f  longest %.2f us)\n",
      converter.cpu.p50_ms, converter.cpu.p95_ms, converter.cpu.max_ms,
      converter.cpu.p50_ms / baseline.cpu.p50_ms, baseline.cpu.p50_ms, baseline.cpu.p95_ms,
      baseline.cpu.max_ms);
}

// What the bench sees of the microphone's streams: the bytes and callback
// times of the current stream, and when the last drop returned.
struct StreamLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  std::optional<Clock::time_point> closed;
  std::vector<double> callback_us;
  std::vector<double> buffer_bytes;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return pred(); });
  }
};

// The PulseAudio layer with every stream, its drop and its data callback
// observed; nothing is changed on the way.
class ObservedAudioInput final : public kiv::platform::AudioInputLayer {
 public:
  ObservedAudioInput(std::shared_ptr<kiv::platform::AudioInputLayer> inner,
                     std::shared_ptr<StreamLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::expected<std::unique_ptr<kiv::platform::AudioInputDevice>, std::string>
  default_input_device() override {
    auto device = inner_->default_input_device();
    if (!device || !*device) return device;
    return std::make_unique<Device>(std::move(*device), log_);
  }

 private:
  class Stream final : public kiv::platform::AudioInputStream {
   public:
    Stream(std::unique_ptr<kiv::platform::AudioInputStream> inner, std::shared_ptr<StreamLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    ~Stream() override {
      inner_.reset();
      std::lock_guard lock(log_->mutex);
      log_->closed = Clock::now();
      log_->changed.notify_all();
    }
    std::expected<void, std::string> play() override { return inner_->play(); }

   private:
    std::unique_ptr<kiv::platform::AudioInputStream> inner_;
    std::shared_ptr<StreamLog> log_;
  };

  class Device final : public kiv::platform::AudioInputDevice {
   public:
    Device(std::unique_ptr<kiv::platform::AudioInputDevice> inner, std::shared_ptr<StreamLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::expected<kiv::platform::AudioInputConfig, std::string> default_input_config() override {
      return inner_->default_input_config();
    }
    std::expected<std::unique_ptr<kiv::platform::AudioInputStream>, std::string> build_input_stream(
        const kiv::platform::AudioInputConfig& config, kiv::platform::AudioDataCallback on_data,
        kiv::platform::AudioErrorCallback on_error) override {
      {
        std::lock_guard lock(log_->mutex);
        log_->bytes = 0;
        log_->closed.reset();
      }
      auto timed = [log = log_, on_data = std::move(on_data)](std::span<const std::byte> bytes) {
        const auto start = Clock::now();
        on_data(bytes);
        const double us = ms_between(start, Clock::now()) * 1000.0;
        std::lock_guard lock(log->mutex);
        log->bytes += bytes.size();
        log->callback_us.push_back(us);
        log->buffer_bytes.push_back(static_cast<double>(bytes.size()));
        log->changed.notify_all();
      };
      auto stream = inner_->build_input_stream(config, std::move(timed), std::move(on_error));
      if (!stream) return stream;
      return std::make_unique<Stream>(std::move(*stream), log_);
    }

   private:
    std::unique_ptr<kiv::platform::AudioInputDevice> inner_;
    std::shared_ptr<StreamLog> log_;
  };

  std::shared_ptr<kiv::platform::AudioInputLayer> inner_;
  std::shared_ptr<StreamLog> log_;
};

// When the account fake received each upload.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> at;

  std::optional<Clock::time_point> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kBound, [&] { return at.size() >= n; })) return std::nullopt;
    return at[n - 1];
  }
};

bool voice_thread_ended() {
  const auto until = Clock::now() + kBound;
  while (kiv::testing::threads_named(::getpid(), "mail-voice") != 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void pulse_figures(int runs) {
  auto server = kiv::testing::PulseAudioServer::start({"float32le", kRate, kChannels});
  if (!server) die("pulseaudio: " + server.error());
  auto pulse = kiv::platform::make_pulse_audio_input((*server)->server());
  auto log = std::make_shared<StreamLog>();
  bench::AccountRig rig(std::make_shared<ObservedAudioInput>(pulse, log));
  auto arrivals = std::make_shared<Arrivals>();
  const std::string upload_path(voice::kTranscriptionPath);
  rig.fake->on_request([arrivals, upload_path](const kiv::testing::CenterRecordedRequest& r) {
    if (r.method != "POST" || r.path != upload_path) return;
    std::lock_guard lock(arrivals->mutex);
    arrivals->at.push_back(Clock::now());
    arrivals->changed.notify_all();
  });
  const auto start = [&](const std::string& id) {
    auto started = bench::await_on(rig.runtime, rig.hooks->start_voice_capture(id, {"rev-1"}));
    if (!started) die("start: " + started.error().code);
  };

  // Cancel to stream closed, and its baseline: the same stream dropped
  // directly, without the recording around it.
  std::vector<double> cancel, bare_drop;
  for (int i = 0; i < runs; ++i) {
    const std::string id = kiv::uuid::v4();
    start(id);
    const auto cancelled = Clock::now();
    rig.hooks->cancel_voice_capture(id);
    if (!log->wait([&] { return log->closed.has_value(); })) die("cancel: the stream stayed");
    cancel.push_back(ms_between(cancelled, *log->closed));
    if (!voice_thread_ended()) die("cancel: mail-voice stayed");

    auto device = pulse->default_input_device();
    if (!device || !*device) die("no default source");
    auto config = (*device)->default_input_config();
    if (!config) die("source config: " + config.error());
    auto stream = (*device)->build_input_stream(
        *config, [](auto) {}, [](auto) {});
    if (!stream || !(*stream)->play()) die("bare stream");
    const auto dropping = Clock::now();
    stream->reset();
    bare_drop.push_back(ms_between(dropping, Clock::now()));
  }
  auto outputs = (*server)->source_outputs();
  if (!outputs || *outputs != 0) die("a record stream outlived the runs");

  const auto print = [](const char* what, std::vector<double> ms, std::vector<double> base,
                        const char* base_name) {
    const Figures f = figures_of(std::move(ms));
    const Figures b = figures_of(std::move(base));
    std::printf(
        "%s: p50 %.2f ms  p95 %.2f ms  max %.2f ms  (%.2fx %s: p50 %.2f  p95 %.2f  max %.2f ms)\n",
        what, f.p50_ms, f.p95_ms, f.max_ms, f.p50_ms / b.p50_ms, base_name, b.p50_ms, b.p95_ms,
        b.max_ms);
  };
  std::printf("real PulseAudio, pipe source float32le 48 kHz stereo, account fake:\n");
  print("  cancel to stream closed  ", cancel, bare_drop, "the bare stream drop");

  // Finish to request sent (and to the transcript) of a recording that took
  // `seconds` of tone, and its baseline: the same body uploaded alone.
  const auto finish_series = [&](double seconds, int count) {
    const auto sound = tone(seconds);
    voice::CaptureBuffer reference(kRate);
    voice::data_callback_for(kiv::platform::SampleFormat::f32,
                             std::shared_ptr<voice::CaptureBuffer>(&reference, [](auto*) {}),
                             kChannels)(sound);
    std::vector<double> to_request, to_text, upload_alone;
    {
      std::lock_guard lock(log->mutex);
      log->callback_us.clear();
      log->buffer_bytes.clear();
    }
    for (int i = 0; i < count; ++i) {
      const std::string id = kiv::uuid::v4();
      start(id);
      // Half a second at a time, each taken before the next: poured in at
      // once, the record stream overruns and drops sound.
      constexpr std::size_t kChunk = kRate / 2 * kChannels * sizeof(float);
      for (std::size_t at = 0; at < sound.size(); at += kChunk) {
        const std::size_t end = std::min(sound.size(), at + kChunk);
        auto written = (*server)->write(std::span(sound).subspan(at, end - at));
        if (!written) die("write: " + written.error());
        if (!log->wait([&] { return log->bytes >= end; })) {
          die("the tone did not arrive: " + std::to_string(log->bytes) + " of " +
              std::to_string(end) + " bytes");
        }
      }
      const std::size_t uploads = arrivals->at.size();
      const auto finishing = Clock::now();
      auto text = bench::await_on(rig.runtime, rig.hooks->finish_voice_capture(id));
      const auto finished = Clock::now();
      if (!text || *text != "Hello world") {
        die("finish: " + (text ? *text : text.error().code + " " + text.error().message));
      }
      auto arrived = arrivals->wait_for(uploads + 1);
      if (!arrived) die("finish: no upload");
      to_request.push_back(ms_between(finishing, *arrived));
      to_text.push_back(ms_between(finishing, finished));
      if (!voice_thread_ended()) die("finish: mail-voice stayed");

      const auto posting = Clock::now();
      auto answer = bench::await_on(
          rig.runtime, managed::managed_post(managed::new_managed_client(rig.hooks->state()),
                                             upload_path, voice::transcription_body(reference.pcm),
                                             kiv::uuid::v4(), {"rev-1"}));
      if (!answer) die("upload alone failed");
      auto alone = arrivals->wait_for(uploads + 2);
      if (!alone) die("upload alone: no arrival");
      upload_alone.push_back(ms_between(posting, *alone));
    }
    std::printf(
        "  %.1f s of tone, %zu bytes of audio uploaded (%d runs; transport repeats so far: %d):\n",
        seconds, reference.pcm.size(), count, rig.repeats->load());
    print("  finish to request sent   ", to_request, upload_alone, "the upload alone");
    print("  finish to transcript     ", to_text, upload_alone, "the upload alone");
    std::lock_guard lock(log->mutex);
    const Figures callback = figures_of(log->callback_us);
    const Figures bytes = figures_of(log->buffer_bytes);
    std::printf(
        "    data callbacks on the stream thread while the tone arrived: %zu, p50 %.0f bytes "
        "(%.2f ms of sound); p50 %.2f us  p95 %.2f us  longest %.2f us\n",
        log->callback_us.size(), bytes.p50_ms, bytes.p50_ms / (kChannels * sizeof(float)) / 48.0,
        callback.p50_ms, callback.p95_ms, callback.max_ms);
  };
  finish_series(0.5, runs);
  finish_series(20.0, std::max(5, runs / 5));  // the longest recording, the largest body
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 100;
  converter_figures(rounds);
  pulse_figures(runs);
  return 0;
}
