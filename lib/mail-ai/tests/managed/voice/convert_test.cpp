/*
 * Checks the conversion of device samples into 16 kHz mono 16-bit PCM, held low byte first in a
 * CaptureBuffer. A test feeds typed samples as raw bytes, one call per device buffer, and reads
 * the PCM back as integers. The buffer carries state from call to call: the PCM up to its cap, the
 * weight of an unfinished output sample and the count of loud samples. Small cases fix exact
 * numbers, and random input is compared with a separate Python program.
 */
#include "mail-ai/managed/voice/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/servers/temp_dir.h"

namespace kiv::ai::voice {
namespace {

using platform::SampleFormat;

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& samples) {
  std::vector<std::byte> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Joins two bytes, low one first: 0x00 and 0x80 make 0x8000, which the cast turns into -32768.
std::vector<std::int16_t> samples_of(const CaptureBuffer& b) {
  std::vector<std::int16_t> out(b.pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(b.pcm[2 * i] | (b.pcm[2 * i + 1] << 8));
  return out;
}

// One call stands for one device buffer, so splitting samples over several calls tests what is
// carried between buffers.
template <class T>
void feed(CaptureBuffer& b, std::size_t channels, const std::vector<T>& samples) {
  voice_data_callback<T>(b, channels, bytes_of(samples));
}

TEST(VoiceConvert, RecordReservesItsWholeCapacityUpFront) {
  CaptureBuffer b(48000);
  EXPECT_GE(b.pcm.capacity(), kPcmCapacity);
  const auto* before = b.pcm.data();
  // 960030 frames at 48 kHz would make 320010 output samples, or 640020 bytes, but the size must
  // stop at kPcmCapacity. The data pointer is compared because a reallocation could move the
  // storage.
  feed<float>(b, 1, std::vector<float>(3 * 320000 + 30, 0.5f));
  EXPECT_EQ(b.pcm.size(), kPcmCapacity);
  EXPECT_EQ(b.pcm.data(), before);  // never reallocated
}

TEST(VoiceConvert, StereoAt48kIsThePlainMeanOfThreeFrameMeans) {
  CaptureBuffer b(48000);
  // The frame means are 0.4, 0.1 and -0.1, and their mean is 0.13333. Times 32768 that is 4369.07,
  // cut to 4369. Three frames fill one output sample exactly, so no weight is left over.
  feed<float>(b, 2, {0.5f, 0.3f, 0.1f, 0.1f, -0.2f, 0.0f});
  EXPECT_EQ(samples_of(b), (std::vector<std::int16_t>{4369}));
  EXPECT_EQ(b.pending_weight, 0u);
  EXPECT_EQ(b.loud_samples, 1u);
}

TEST(VoiceConvert, MonoAt16kClampsTruncatesAndCountsLoudSamples) {
  CaptureBuffer b(16000);
  // Samples are scaled by 32768, clamped, then cut toward zero: 1.0 would be 32768 and becomes
  // 32767, and -0.00004 gives -1.31 and so -1, where rounding down would give -2. The five loud
  // ones are the four clamped samples and 97.
  feed<float>(b, 1,
              {1.0f, -1.0f, 1.5f, -2.0f, 0.00004f, -0.00004f, 0.00002f, 96.0f / 32768.0f,
               97.0f / 32768.0f});
  EXPECT_EQ(samples_of(b),
            (std::vector<std::int16_t>{32767, -32768, 32767, -32768, 1, -1, 0, 96, 97}));
  EXPECT_EQ(b.loud_samples, 5u);  // 96 is not loud, 97 is
}

TEST(VoiceConvert, At8kOneFrameGivesTwoSamples) {
  CaptureBuffer b(8000);
  // One frame at 8 kHz lasts for two output samples, so its value is repeated, not interpolated:
  // 0.25 * 32768 = 8192, twice.
  feed<float>(b, 1, {0.25f, -0.5f});
  EXPECT_EQ(samples_of(b), (std::vector<std::int16_t>{8192, 8192, -16384, -16384}));
}

TEST(VoiceConvert, At44k1WeightsCarryIntoTheNextSample) {
  CaptureBuffer b(44100);
  // Each frame adds a weight of 16000 and an output sample needs 44100. Seven frames add 112000,
  // which fills two samples and leaves 112000 - 88200 = 23800 pending.
  feed<float>(b, 1, std::vector<float>(7, 0.3f));
  EXPECT_EQ(samples_of(b), (std::vector<std::int16_t>{9830, 9830}));
  EXPECT_EQ(b.pending_weight, 23800u);
}

TEST(VoiceConvert, OneFramePerBufferKeepsThePartialSample) {
  CaptureBuffer b(48000);
  const float frames[] = {0.2f, 0.4f, 0.6f, -0.3f, -0.3f, -0.3f};
  std::vector<std::size_t> sizes;
  // Three frames are needed per sample at 48 kHz, so the count grows only at the third and sixth
  // call. The same frames in one buffer must give identical bytes.
  for (float f : frames) {
    feed<float>(b, 1, {f});
    sizes.push_back(b.pcm.size() / 2);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 1, 1, 1, 2}));
  CaptureBuffer whole(48000);
  feed<float>(whole, 1, std::vector<float>(std::begin(frames), std::end(frames)));
  EXPECT_EQ(b.pcm, whole.pcm);
}

TEST(VoiceConvert, ACutTrailingFrameIsDroppedAndNotCarried) {
  CaptureBuffer b(16000);
  // If the cut sample were carried over, it would pair with the first -16384 of the next buffer
  // and shift the channels from there on.
  feed<std::int16_t>(b, 2, {16384, 16384, 8192, 8192, 32767});  // the last sample is cut off
  feed<std::int16_t>(b, 2, {-16384, -16384});
  EXPECT_EQ(samples_of(b), (std::vector<std::int16_t>{16384, 8192, -16384}));
}

TEST(VoiceConvert, SixChannelsAreAllAveraged) {
  CaptureBuffer b(16000);
  feed<float>(b, 6, {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.1f, -0.1f, -0.1f, -0.1f, -0.1f, 0.5f});
  // Computed in float as a mean over six channels: 0.1 * 32768 = 3276.8, cut to 3276. Averaging
  // just the first two channels would give 0.3 instead.
  const float first = (0.6f + 0.0f + 0.0f + 0.0f + 0.0f + 0.0f) / 6.0f;
  EXPECT_EQ(samples_of(b)[0], static_cast<std::int16_t>(first * 32768.0f));
  EXPECT_EQ(samples_of(b)[1], 0);  // five of -0.1 and one 0.5 cancel
}

TEST(VoiceConvert, TheCapFreezesEverythingLoudSamplesIncluded) {
  CaptureBuffer b(16000);
  // Leaves room for exactly one more sample. Of the three loud ones that follow, one is stored and
  // counted; after that neither the loud count nor the pending weight may move.
  feed<float>(b, 1, std::vector<float>(kPcmCapacity / 2 - 1, 0.0f));
  feed<float>(b, 1, {0.5f, 0.5f, 0.5f});
  EXPECT_EQ(b.pcm.size(), kPcmCapacity);
  EXPECT_EQ(b.loud_samples, 1u);
  const auto pending = b.pending_weight;
  feed<float>(b, 1, std::vector<float>(1000, 0.9f));
  EXPECT_EQ(b.pcm.size(), kPcmCapacity);
  EXPECT_EQ(b.loud_samples, 1u);
  EXPECT_EQ(b.pending_weight, pending);
}

TEST(VoiceConvert, TheErrorCallbackOnlyMarksTheRecord) {
  CaptureBuffer b(16000);
  feed<float>(b, 1, {0.5f});
  // A stream failure sets the flag and leaves the recorded sample in place; the decision to
  // discard it is made elsewhere.
  voice_error_callback(b, "device removed");
  EXPECT_TRUE(b.stream_failed);
  EXPECT_EQ(b.pcm.size(), 2u);
}

// Each format's extremes, middle and smallest step at 16 kHz mono, where a
// frame is one output sample.
struct FormatEdge {
  const char* name;
  SampleFormat format;
  std::vector<std::byte> input;
  std::vector<std::int16_t> expected;
};

// T must have the width the format takes in a device buffer, which for i24 is a four-byte integer.
template <class T>
FormatEdge edge(const char* name, SampleFormat format, std::vector<T> in,
                std::vector<std::int16_t> out) {
  return {name, format, bytes_of(in), std::move(out)};
}

TEST(VoiceConvert, EveryFormatsEdgesConvertExactly) {
  constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
  constexpr auto inf = std::numeric_limits<float>::infinity();
  // Signed formats scale to 16 bits and cut toward zero: i8 127 * 256 = 32512, while i24 255 / 256
  // is below 1 and gives 0. Unsigned formats are first centred on their middle value, so u8 129
  // becomes 1 * 256. NaN turns into 0, and infinities and huge doubles clamp to the ends.
  const std::vector<FormatEdge> table = {
      edge<std::int8_t>("i8", SampleFormat::i8, {-128, 127, 0, 1, -1},
                        {-32768, 32512, 0, 256, -256}),
      edge<std::int16_t>("i16", SampleFormat::i16, {-32768, 32767, 0, 1, -1},
                         {-32768, 32767, 0, 1, -1}),
      edge<std::int32_t>("i24", SampleFormat::i24, {-8388608, 8388607, 0, 256, 255},
                         {-32768, 32767, 0, 1, 0}),
      edge<std::int32_t>("i32", SampleFormat::i32,
                         {std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max(), 0, 65536, -65535},
                         {-32768, 32767, 0, 1, 0}),
      edge<std::int64_t>(
          "i64", SampleFormat::i64,
          {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0,
           std::int64_t{1} << 48, -(std::int64_t{1} << 48)},
          {-32768, 32767, 0, 1, -1}),
      edge<std::uint8_t>("u8", SampleFormat::u8, {0, 255, 128, 129}, {-32768, 32512, 0, 256}),
      edge<std::uint16_t>("u16", SampleFormat::u16, {0, 65535, 32768, 32769},
                          {-32768, 32767, 0, 1}),
      edge<std::uint32_t>(
          "u32", SampleFormat::u32,
          {0, std::numeric_limits<std::uint32_t>::max(), 1u << 31, (1u << 31) + 65536},
          {-32768, 32767, 0, 1}),
      edge<std::uint64_t>("u64", SampleFormat::u64,
                          {0, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                           (std::uint64_t{1} << 63) + (std::uint64_t{1} << 48)},
                          {-32768, 32767, 0, 1}),
      edge<float>("f32", SampleFormat::f32, {nan, inf, -inf, -0.0f, 0.5f},
                  {0, 32767, -32768, 0, 16384}),
      edge<double>("f64", SampleFormat::f64, {1e300, -1e300, 1e-50, -0.5, 0.999999999},
                   {32767, -32768, 0, -16384, 32767}),
  };
  for (const auto& row : table) {
    CaptureBuffer b(16000);
    // The callback wants a shared pointer but b lives on the stack, so the deleter does nothing.
    // The callback must therefore not outlive b.
    data_callback_for(row.format, std::shared_ptr<CaptureBuffer>(&b, [](CaptureBuffer*) {}),
                      1)(row.input);
    EXPECT_EQ(samples_of(b), row.expected) << row.name;
  }
}

// Random buffers of every format, 1-8 channels and 8-96 kHz, cut at random
// places, against the independent reference.
TEST(VoiceConvert, RandomBuffersMatchTheReference) {
  // These names go to the reference program and the kinds below go to the converter. Both are read
  // with the same index, so the two lists must keep the same order.
  const char* formats[] = {"i8",  "i16", "i24", "i32", "i64", "u8",
                           "u16", "u32", "u64", "f32", "f64"};
  const SampleFormat kinds[] = {SampleFormat::i8,  SampleFormat::i16, SampleFormat::i24,
                                SampleFormat::i32, SampleFormat::i64, SampleFormat::u8,
                                SampleFormat::u16, SampleFormat::u32, SampleFormat::u64,
                                SampleFormat::f32, SampleFormat::f64};
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
  auto dir = kiv::testing::TempDir::create("voice-convert");
  ASSERT_TRUE(dir) << dir.error();
  // The fixed seed gives the same generator sequence on each run. The 22 rounds go through the 11
  // formats twice.
  std::mt19937_64 random(51);
  for (int round = 0; round < 22; ++round) {
    const std::size_t index = static_cast<std::size_t>(round) % 11;
    const SampleFormat kind = kinds[index];
    const std::size_t channels = 1 + random() % 8;
    const std::uint32_t rate = rates[random() % std::size(rates)];
    const std::size_t width = platform::sample_format_bytes(kind);
    const std::size_t samples = channels * (200 + random() % 2000);
    std::vector<std::byte> input(samples * width);
    for (std::size_t i = 0; i < samples; ++i) {
      std::byte* at = input.data() + i * width;
      if (kind == SampleFormat::f32) {
        // The range goes past full scale on purpose, so that clamping is exercised as well.
        float v = std::uniform_real_distribution<float>(-1.3f, 1.3f)(random);
        std::memcpy(at, &v, 4);
      } else if (kind == SampleFormat::f64) {
        double v = std::uniform_real_distribution<double>(-1.3, 1.3)(random);
        std::memcpy(at, &v, 8);
      } else if (kind == SampleFormat::i24) {
        // Gives -8388608 to 8388607, the 24-bit range, written as four bytes; this relies on the
        // format's width being 4.
        auto v = static_cast<std::int32_t>(random() % (1u << 24)) - (1 << 23);
        std::memcpy(at, &v, 4);
      } else {
        std::uint64_t v = random();
        std::memcpy(at, &v, width);
      }
    }
    std::vector<std::size_t> sizes;
    for (std::size_t left = input.size(); left > 0;) {
      // Cuts are in bytes, from 1 up to the size of 40 frames, so a buffer may end inside a frame
      // or a sample. The next one may then start at an address not aligned for its type.
      std::size_t size = std::min<std::size_t>(left, 1 + random() % (width * channels * 40));
      sizes.push_back(size);
      left -= size;
    }
    CaptureBuffer b(rate);
    auto callback = data_callback_for(
        kind, std::shared_ptr<CaptureBuffer>(&b, [](CaptureBuffer*) {}), channels);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      callback(std::span<const std::byte>(input.data() + at, size));
      at += size;
    }

    const auto in_path = dir->path() / "in.bin";
    const auto out_path = dir->path() / "out.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // reference program reads it.
    std::ofstream(in_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    std::string command = std::string("python3 ") + KIV_VOICE_REFERENCE + " " + formats[index] +
                          " " + std::to_string(channels) + " " + std::to_string(rate) + " " +
                          in_path.string() + " " + out_path.string();
    // The reference needs the same cuts, because the incomplete frame at the end of each buffer is
    // dropped and so changes the result.
    for (std::size_t size : sizes) command += " " + std::to_string(size);
    ASSERT_EQ(std::system(command.c_str()), 0) << command.substr(0, 200);
    std::ifstream in(out_path, std::ios::binary);
    std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), {});
    // The reference writes the PCM followed by a four-byte loud count. The count is read from the
    // end and removed before the PCM is compared.
    ASSERT_GE(expected.size(), 4u);
    std::uint32_t loud = 0;
    std::memcpy(&loud, expected.data() + expected.size() - 4, 4);
    expected.resize(expected.size() - 4);
    EXPECT_EQ(b.pcm, expected) << formats[index] << " " << channels << "ch " << rate << " Hz";
    EXPECT_EQ(b.loud_samples, loud) << formats[index];
  }
}

}  // namespace
}  // namespace kiv::ai::voice
