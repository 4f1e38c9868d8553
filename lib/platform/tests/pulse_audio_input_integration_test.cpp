// The PulseAudio input layer against a real server with a pipe source:
// the default source's own spec, bytes passed unchanged (packed 24-bit
// widened, big-endian asked as little-endian), companded formats refused,
// what the server read taken in before a stop, a source that goes away, no
// server at all, and no callback after a drop.
#include "platform/pulse_audio_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/servers/pulse_audio_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::platform {
namespace {

using kiv::testing::eventually;
using kiv::testing::PulseAudioServer;
using kiv::testing::PulseMicrophone;
using kiv::testing::PulseSourceFormat;

struct Captured {
  std::mutex mutex;
  std::vector<std::byte> bytes;
  std::atomic<int> errors{0};
  std::atomic<bool> dropped{false};
  std::atomic<int> after_drop{0};
};

struct Opened {
  std::unique_ptr<AudioInputDevice> device;
  AudioInputConfig config;
  std::unique_ptr<AudioInputStream> stream;
};

Opened open_playing(const PulseAudioServer& server, Captured& captured) {
  Opened opened;
  auto layer = make_pulse_audio_input(server.server());
  auto device = layer->default_input_device();
  EXPECT_TRUE(device && *device) << (device ? "none" : device.error());
  if (!device || !*device) return opened;
  opened.device = std::move(*device);
  auto config = opened.device->default_input_config();
  EXPECT_TRUE(config) << config.error();
  if (!config) return opened;
  opened.config = *config;
  auto stream = opened.device->build_input_stream(
      *config,
      [&captured](std::span<const std::byte> bytes) {
        if (captured.dropped) ++captured.after_drop;
        std::lock_guard lock(captured.mutex);
        captured.bytes.insert(captured.bytes.end(), bytes.begin(), bytes.end());
      },
      [&captured](std::string_view) { ++captured.errors; });
  EXPECT_TRUE(stream) << stream.error();
  if (!stream) return opened;
  auto played = (*stream)->play();
  EXPECT_TRUE(played) << played.error();
  opened.stream = std::move(*stream);
  return opened;
}

std::vector<std::byte> pattern(std::size_t count) {
  std::vector<std::byte> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::byte>((i * 37 + i / 251) & 0xff);
  return out;
}

std::size_t captured_size(Captured& c) {
  std::lock_guard lock(c.mutex);
  return c.bytes.size();
}

TEST(PulseAudioInputIntegration, EachSourceFormatIsDeliveredAsTheConverterReadsIt) {
  struct Row {
    PulseSourceFormat source;
    AudioInputConfig config;
    std::size_t in_width;  // bytes of one sample written into the source
    PulseMicrophone microphone = PulseMicrophone::pipe_source;
  };
  const Row rows[] = {
      {{"float32le", 48000, 2}, {2, 48000, SampleFormat::f32}, 4},
      {{"s16le", 44100, 1}, {1, 44100, SampleFormat::i16}, 2},
      {{"s24-32le", 16000, 1}, {1, 16000, SampleFormat::i24}, 4},
      {{"s32le", 32000, 2}, {2, 32000, SampleFormat::i32}, 4},
      {{"u8", 8000, 1}, {1, 8000, SampleFormat::u8}, 1},
      {{"s16be", 22050, 2}, {2, 22050, SampleFormat::i16}, 2},
      {{"float32be", 16000, 1}, {1, 16000, SampleFormat::f32}, 4},
      // Packed 24-bit cannot pass the pipe source; a sink's monitor carries it.
      {{"s24le", 96000, 2}, {2, 96000, SampleFormat::i24}, 3, PulseMicrophone::sink_monitor},
  };
  for (const auto& row : rows) {
    const std::string& name = row.source.format;
    auto server = PulseAudioServer::start(row.source, row.microphone);
    ASSERT_TRUE(server) << server.error();
    Captured captured;
    auto opened = open_playing(**server, captured);
    ASSERT_TRUE(opened.stream) << name;
    EXPECT_EQ(opened.config, row.config) << name;
    ASSERT_EQ((*server)->source_outputs(), 1u) << name;

    // A tenth of a second: a whole number of the layer's 10 ms fragments.
    const std::size_t frames = row.source.rate / 10;
    auto written = pattern(frames * row.source.channels * row.in_width);
    ASSERT_TRUE((*server)->write(written)) << name;
    std::vector<std::byte> expected = written;
    if (row.in_width == 3) {
      expected.clear();
      for (std::size_t i = 0; i < written.size(); i += 3) {
        const std::byte sign =
            (written[i + 2] & std::byte{0x80}) != std::byte{0} ? std::byte{0xff} : std::byte{0};
        expected.insert(expected.end(), {written[i], written[i + 1], written[i + 2], sign});
      }
    } else if (name.ends_with("be")) {
      for (std::size_t i = 0; i < expected.size(); i += row.in_width)
        std::reverse(expected.begin() + static_cast<std::ptrdiff_t>(i),
                     expected.begin() + static_cast<std::ptrdiff_t>(i + row.in_width));
    }
    if (row.microphone == PulseMicrophone::sink_monitor) {
      // The monitor delivers silence around what was played: exactly the
      // bytes, on a frame boundary, and nothing else but zeros.
      const std::size_t frame = 4 * row.source.channels;
      std::size_t at = 0;
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(captured.mutex);
        auto found = std::search(captured.bytes.begin(), captured.bytes.end(), expected.begin(),
                                 expected.end());
        at = static_cast<std::size_t>(found - captured.bytes.begin());
        return found != captured.bytes.end();
      })) << name
          << ": not among " << captured_size(captured) << " bytes";
      std::lock_guard lock(captured.mutex);
      EXPECT_EQ(at % frame, 0u) << name;
      const auto is_zero = [](std::byte b) { return b == std::byte{0}; };
      const auto start = captured.bytes.begin() + static_cast<std::ptrdiff_t>(at);
      EXPECT_TRUE(std::all_of(captured.bytes.begin(), start, is_zero)) << name;
      EXPECT_TRUE(std::all_of(start + static_cast<std::ptrdiff_t>(expected.size()),
                              captured.bytes.end(), is_zero))
          << name;
    } else {
      ASSERT_TRUE(eventually([&] { return captured_size(captured) >= expected.size(); }))
          << name << ": " << captured_size(captured) << " of " << expected.size();
      std::lock_guard lock(captured.mutex);
      EXPECT_TRUE(captured.bytes == expected) << name;
    }
    opened.stream.reset();
    captured.dropped = true;
    EXPECT_TRUE(eventually([&] { return (*server)->source_outputs() == 0u; })) << name;
    ASSERT_TRUE((*server)->write(pattern(frames * row.source.channels * row.in_width))) << name;
    EXPECT_EQ(captured.after_drop, 0) << name;
    EXPECT_EQ(captured.errors, 0) << name;
  }
}

// What the server read before a stop is handed over before the stream goes,
// however late the client's loop thread runs.
TEST(PulseAudioInputIntegration, AStopTakesInWhatTheServerAlreadyCaptured) {
  auto server = PulseAudioServer::start({"s16le", 16000, 1});
  ASSERT_TRUE(server) << server.error();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Captured captured;
    auto opened = open_playing(**server, captured);
    ASSERT_TRUE(opened.stream);
    // The FIFO holds at most 64 KiB: once the write of the head and 256 KiB
    // behind it returns, the server has read the head.
    const auto head = pattern(3200);
    auto written = head;
    written.resize(head.size() + 256 * 1024, std::byte{0});
    ASSERT_TRUE((*server)->write(written));
    opened.stream->take_in_captured(std::chrono::seconds(30));
    // An earlier round's tail may still sit in the FIFO, ahead of the head.
    std::lock_guard lock(captured.mutex);
    EXPECT_NE(std::search(captured.bytes.begin(), captured.bytes.end(), head.begin(), head.end()),
              captured.bytes.end())
        << captured.bytes.size() << " bytes";
  }
}

// Packed 24-bit sources cannot be fed through the server's pipe source (its
// reads are not frame-aligned for 6-byte frames and it aborts); besides the
// sink-monitor row above, the widening is checked on its own.
TEST(PulseAudioInput, PackedTwentyFourBitSamplesAreSignExtended) {
  auto b = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
  };
  std::vector<std::byte> out;
  widen_packed24(b({0x01, 0x02, 0x03, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0x11}),
                 out);
  EXPECT_EQ(out, b({0x01, 0x02, 0x03, 0x00, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x80, 0xff, 0xff,
                    0xff, 0xff, 0xff}));
}

TEST(PulseAudioInputIntegration, CompandedFormatsAreRefused) {
  for (const char* format : {"alaw", "ulaw"}) {
    auto server = PulseAudioServer::start({format, 8000, 1});
    ASSERT_TRUE(server) << server.error();
    auto device = make_pulse_audio_input((*server)->server())->default_input_device();
    ASSERT_TRUE(device && *device) << format;
    EXPECT_FALSE((*device)->default_input_config()) << format;
  }
}

TEST(PulseAudioInputIntegration, ASourceThatGoesAwayFailsTheStream) {
  auto server = PulseAudioServer::start({"s16le", 16000, 1});
  ASSERT_TRUE(server) << server.error();
  Captured captured;
  auto opened = open_playing(**server, captured);
  ASSERT_TRUE(opened.stream);
  ASSERT_TRUE((*server)->unload_source());
  EXPECT_TRUE(eventually([&] { return captured.errors > 0; }));
  opened.stream.reset();  // a failed stream still drops cleanly
}

TEST(PulseAudioInputIntegration, NoServerIsAFailureAndNothingIsSpawned) {
  auto dir = kiv::testing::TempDir::create("kiv-no-pulse");
  ASSERT_TRUE(dir);
  const auto socket = dir->path() / "native";
  auto device = make_pulse_audio_input("unix:" + socket.string())->default_input_device();
  EXPECT_FALSE(device);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace kiv::platform
