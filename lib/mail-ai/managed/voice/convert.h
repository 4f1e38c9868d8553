// The capture buffer shared by the capture thread and the stream's
// callbacks, and the converter that turns every delivered buffer into
// 16 kHz mono signed 16-bit samples: frames averaged over their channels,
// then an area-averaging rate converter with exact integer weights. All of
// its arithmetic is IEEE single precision, without fused operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/audio_input.h"

namespace kiv::ai::voice {

inline constexpr std::size_t kPcmCapacity = 640000;  // 20 s at 16 kHz, 2 bytes a sample
inline constexpr std::uint32_t kOutputRate = 16000;
inline constexpr std::uint32_t kLoudMagnitude = 97;

struct CaptureBuffer {
  explicit CaptureBuffer(std::uint32_t rate) : input_rate(rate) { pcm.reserve(kPcmCapacity); }

  std::mutex mutex;
  std::vector<std::uint8_t> pcm;  // never reallocated: the capacity is reserved up front
  std::uint32_t input_rate;       // never 0
  std::uint32_t pending_weight = 0;
  float pending_sum = 0.0f;
  std::uint32_t loud_samples = 0;
  bool stream_failed = false;
};

// The 4-byte form of a 24-bit sample, a type of its own so that its
// scale differs from a 32-bit sample's.
struct Int24 {
  std::int32_t value;
};

// One sample as a float, per delivered type.
float sample_value(std::int8_t x);
float sample_value(std::int16_t x);
float sample_value(Int24 x);
float sample_value(std::int32_t x);
float sample_value(std::int64_t x);
float sample_value(std::uint8_t x);
float sample_value(std::uint16_t x);
float sample_value(std::uint32_t x);
float sample_value(std::uint64_t x);
float sample_value(float x);
float sample_value(double x);

// Converts one delivered buffer of interleaved samples of type T (raw
// little-endian bytes, any length) into the record, under its lock.
template <class T>
void voice_data_callback(CaptureBuffer& buffer, std::size_t channels,
                         std::span<const std::byte> bytes);

// Notes the stream's failure; the recording shows it when collected.
void voice_error_callback(CaptureBuffer& buffer, std::string_view error);

// The callback instance for a delivered format, holding a share of the record.
platform::AudioDataCallback data_callback_for(platform::SampleFormat format,
                                              std::shared_ptr<CaptureBuffer> buffer,
                                              std::size_t channels);
platform::AudioErrorCallback error_callback_for(std::shared_ptr<CaptureBuffer> buffer);

}  // namespace kiv::ai::voice
