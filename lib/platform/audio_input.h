// The microphone as the program sees it: the default input device, its
// own configuration, and an input stream that calls back with every
// delivered buffer. Destroying a stream stops the capture and waits for the
// layer's stream thread, so neither callback runs after the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::platform {

// How one sample is delivered. `i24` is a 4-byte signed integer holding a
// 24-bit value; every multi-byte form is little-endian.
enum class SampleFormat : std::uint8_t { i8, i16, i24, i32, i64, u8, u16, u32, u64, f32, f64 };

std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample as delivered to the data callback.
std::size_t sample_format_bytes(SampleFormat format);

struct AudioInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;

  bool operator==(const AudioInputConfig&) const = default;
};

// Interleaved samples of the stream's format; any length, also one that
// cuts a frame or a sample.
using AudioDataCallback = std::function<void(std::span<const std::byte>)>;
// A failure of the running stream (the device went away, the server died).
using AudioErrorCallback = std::function<void(std::string_view)>;

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Starts the capture; returns once the stream is running.
  virtual std::expected<void, std::string> play() = 0;
  // Before a stop: delivers what the device captured up to now but the
  // layer still carries, waiting at most `bound`. A layer that delivers
  // at once has nothing to do.
  virtual void take_in_captured(std::chrono::milliseconds bound) { (void)bound; }
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual std::expected<AudioInputConfig, std::string> default_input_config() = 0;
  // A stream in exactly `config`, with the layer's default buffer size.
  virtual std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const AudioInputConfig& config, AudioDataCallback on_data, AudioErrorCallback on_error) = 0;
};

class AudioInputLayer {
 public:
  virtual ~AudioInputLayer() = default;
  // The system's default capture device; nullptr when there is none.
  virtual std::expected<std::unique_ptr<AudioInputDevice>, std::string> default_input_device() = 0;
};

}  // namespace kiv::platform
