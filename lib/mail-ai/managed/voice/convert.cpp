// Built with -ffp-contract=off: a fused multiply-add would round once where
// the converter rounds twice, and the output must be bit-exact.
#include "mail-ai/managed/voice/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kiv::ai::voice {
namespace {

// Powers of two, so scaling by them adds no rounding; only the integer-to-float conversion before
// it can round.
constexpr float k2m7 = 0x1p-7f;
constexpr float k2m15 = 0x1p-15f;
constexpr float k2m23 = 0x1p-23f;
constexpr float k2m31 = 0x1p-31f;
constexpr float k2m63 = 0x1p-63f;
// Times 32768 this gives 32767, the largest value that fits a signed 16-bit sample; 1.0 would give
// 32768 and wrap to -32768.
constexpr float kTop = 32767.0f / 32768.0f;  // exactly 0.999969482421875

// The type whose bytes lie in the delivered buffer. It differs from the sample type only for
// Int24, which is read as four bytes.
template <class T>
struct Wire {
  using type = T;
};
template <>
struct Wire<Int24> {
  using type = std::int32_t;
};

template <class T>
T read_sample(const std::byte* at) {
  typename Wire<T>::type raw;
  // Copied rather than cast, because the byte pointer need not be aligned for the sample type.
  std::memcpy(&raw, at, sizeof raw);
  if constexpr (std::is_same_v<T, Int24>) {
    return Int24{raw};
  } else {
    return raw;
  }
}

// Runs when the pending weight has reached input_rate, so the division yields the weighted mean. A
// mean of 0.5 becomes 16384 and is stored low byte first as 0x00, 0x40.
void emit(CaptureBuffer& b) {
  float v = b.pending_sum / static_cast<float>(b.input_rate);
  v = v < -1.0f ? -1.0f : v;
  v = v > kTop ? kTop : v;
  // NaN fails both comparisons above and arrives here unchanged; converting it to an integer would
  // be undefined, so it becomes silence.
  std::int32_t s = std::isnan(v) ? 0 : static_cast<std::int32_t>(v * 32768.0f);
  if ((s < 0 ? -s : s) >= static_cast<std::int32_t>(kLoudMagnitude)) ++b.loud_samples;
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
  b.pcm.push_back(static_cast<std::uint8_t>(bits & 0xff));
  b.pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// One frame's mean spread over the output samples it overlaps.
void add_frame(CaptureBuffer& b, float mean) {
  // Each input frame brings 16000 units of weight and each output sample needs input_rate units,
  // so no fractional position has to be tracked. At 48000 Hz three frames fill one sample. At
  // 44100 Hz the third frame gives 12100 units to finish the first sample and its other 3900 start
  // the next. At 8000 Hz one frame fills two samples.
  std::uint32_t remaining = kOutputRate;
  // Checked before each sample, since a low input rate can emit several per frame. Samples are two
  // bytes and the capacity is even, so the vector never grows past its reservation; the rest of
  // the frame is dropped when it is full.
  while (b.pcm.size() < kPcmCapacity) {
    // The pending weight stays below input_rate between rounds, so the amount is at least 1 and
    // the loop advances.
    const std::uint32_t amount = std::min(b.input_rate - b.pending_weight, remaining);
    const float weighted = static_cast<float>(amount) * mean;
    b.pending_sum = b.pending_sum + weighted;
    b.pending_weight += amount;
    if (b.pending_weight == b.input_rate) {
      emit(b);
      // A partly filled sample stays in the buffer instead, so it can span two frames or two
      // callbacks.
      b.pending_weight = 0;
      b.pending_sum = 0.0f;
    }
    remaining -= amount;
    if (remaining == 0) break;
  }
}

}  // namespace

// Signed formats map their minimum to exactly -1.0: here -128 gives -1.0 and 127 gives 0.9921875.
float sample_value(std::int8_t x) { return static_cast<float>(x) * k2m7; }
float sample_value(std::int16_t x) { return static_cast<float>(x) * k2m15; }
float sample_value(Int24 x) { return static_cast<float>(x.value) * k2m23; }
// A float holds 24 significant bits, so values near the maximum round up to 2^31 and give 1.0;
// emit() limits that to kTop.
float sample_value(std::int32_t x) { return static_cast<float>(x) * k2m31; }
float sample_value(std::int64_t x) { return static_cast<float>(x) * k2m63; }
// Unsigned formats are silent at their midpoint, which is subtracted first: 128 gives 0.0 and 0
// gives -1.0.
float sample_value(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * k2m7; }
float sample_value(std::uint16_t x) {
  return static_cast<float>(static_cast<int>(x) - 32768) * k2m15;
}
// Widened to 64 bits so that the difference is exact and can be negative before it is rounded to
// float.
float sample_value(std::uint32_t x) {
  return static_cast<float>(static_cast<std::int64_t>(x) - (std::int64_t{1} << 31)) * k2m31;
}
float sample_value(std::uint64_t x) {
  // x − 2^63 is exact in 64 bits as the wrapped difference.
  return static_cast<float>(static_cast<std::int64_t>(x - (std::uint64_t{1} << 63))) * k2m63;
}
// Floating-point input is not limited here; values beyond full scale are clamped in emit(), after
// the averaging.
float sample_value(float x) { return x; }
float sample_value(double x) { return static_cast<float>(x); }

// The channel count must not be 0, as it divides below; voice_capture_thread refuses such a
// configuration before building the stream. For 16-bit stereo a frame is 4 bytes, so 10 bytes hold
// two frames.
template <class T>
void voice_data_callback(CaptureBuffer& buffer, std::size_t channels,
                         std::span<const std::byte> bytes) {
  constexpr std::size_t width = sizeof(typename Wire<T>::type);
  std::lock_guard lock(buffer.mutex);
  const std::size_t frame_bytes = width * channels;
  const std::size_t frames = bytes.size() / frame_bytes;  // a cut last frame is dropped
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // Once the recording is full, later sound is ignored without touching the pending sum.
    if (buffer.pcm.size() >= kPcmCapacity) return;
    const std::byte* frame = bytes.data() + f * frame_bytes;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c)
      sum = sum + sample_value(read_sample<T>(frame + c * width));
    add_frame(buffer, sum / divisor);
  }
}

// The template's body is visible only in this file, so each sample type that data_callback_for can
// choose is instantiated here for use elsewhere.
template void voice_data_callback<std::int8_t>(CaptureBuffer&, std::size_t,
                                               std::span<const std::byte>);
template void voice_data_callback<std::int16_t>(CaptureBuffer&, std::size_t,
                                                std::span<const std::byte>);
template void voice_data_callback<Int24>(CaptureBuffer&, std::size_t, std::span<const std::byte>);
template void voice_data_callback<std::int32_t>(CaptureBuffer&, std::size_t,
                                                std::span<const std::byte>);
template void voice_data_callback<std::int64_t>(CaptureBuffer&, std::size_t,
                                                std::span<const std::byte>);
template void voice_data_callback<std::uint8_t>(CaptureBuffer&, std::size_t,
                                                std::span<const std::byte>);
template void voice_data_callback<std::uint16_t>(CaptureBuffer&, std::size_t,
                                                 std::span<const std::byte>);
template void voice_data_callback<std::uint32_t>(CaptureBuffer&, std::size_t,
                                                 std::span<const std::byte>);
template void voice_data_callback<std::uint64_t>(CaptureBuffer&, std::size_t,
                                                 std::span<const std::byte>);
template void voice_data_callback<float>(CaptureBuffer&, std::size_t, std::span<const std::byte>);
template void voice_data_callback<double>(CaptureBuffer&, std::size_t, std::span<const std::byte>);

// Only the flag is kept, not the error text. collect_capture tests it before the length, so a
// failed stream loses even a long recording.
void voice_error_callback(CaptureBuffer& buffer, std::string_view) {
  std::lock_guard lock(buffer.mutex);
  buffer.stream_failed = true;
}

namespace {

// The lambda owns a share of the buffer, which therefore lives as long as the callback does.
template <class T>
platform::AudioDataCallback bind_data(std::shared_ptr<CaptureBuffer> buffer, std::size_t channels) {
  return [buffer = std::move(buffer), channels](std::span<const std::byte> bytes) {
    voice_data_callback<T>(*buffer, channels, bytes);
  };
}

}  // namespace

// Turns the run-time format into a compile-time sample type once, so the callback itself does not
// branch on the format.
platform::AudioDataCallback data_callback_for(platform::SampleFormat format,
                                              std::shared_ptr<CaptureBuffer> buffer,
                                              std::size_t channels) {
  using platform::SampleFormat;
  switch (format) {
    case SampleFormat::i8:
      return bind_data<std::int8_t>(std::move(buffer), channels);
    case SampleFormat::i16:
      return bind_data<std::int16_t>(std::move(buffer), channels);
    case SampleFormat::i24:
      return bind_data<Int24>(std::move(buffer), channels);
    case SampleFormat::i32:
      return bind_data<std::int32_t>(std::move(buffer), channels);
    case SampleFormat::i64:
      return bind_data<std::int64_t>(std::move(buffer), channels);
    case SampleFormat::u8:
      return bind_data<std::uint8_t>(std::move(buffer), channels);
    case SampleFormat::u16:
      return bind_data<std::uint16_t>(std::move(buffer), channels);
    case SampleFormat::u32:
      return bind_data<std::uint32_t>(std::move(buffer), channels);
    case SampleFormat::u64:
      return bind_data<std::uint64_t>(std::move(buffer), channels);
    case SampleFormat::f32:
      return bind_data<float>(std::move(buffer), channels);
    case SampleFormat::f64:
      return bind_data<double>(std::move(buffer), channels);
  }
  // Reached only by a value outside the listed formats; the result is then an empty callback.
  return nullptr;
}

platform::AudioErrorCallback error_callback_for(std::shared_ptr<CaptureBuffer> buffer) {
  return [buffer = std::move(buffer)](std::string_view error) {
    voice_error_callback(*buffer, error);
  };
}

}  // namespace kiv::ai::voice
