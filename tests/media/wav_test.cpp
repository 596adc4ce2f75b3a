// The WAV reader: the sample formats it takes, the chunks it skips and the files it refuses.

#include "backend/media/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zb::media {
namespace {

// Builds WAV files byte by byte and checks what the reader makes of them, then sends the writer's
// output through the same reader. A layout describes one file, with defaults that form a plain
// mono 16-bit header, and a test changes only the fields it is about. The layout is turned into
// bytes without being checked, so it can describe files that must be refused. Numbers go in with
// the lowest byte first, as WAV stores them.
void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void tag(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

struct FileLayout {
  std::uint16_t encoding = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint16_t bits = 16;
  std::vector<std::uint8_t> data;
  // Chunks placed before "fmt " and between "fmt " and "data".
  std::vector<std::uint8_t> before_format;
  // Holds complete chunks, header and padding included, as `chunk` returns them.
  std::vector<std::uint8_t> before_data;
  // The size declared for "fmt ". Above 16 the chunk is filled up with zeros; below 16 all sixteen
  // bytes are still written, so only the declared size is too short.
  std::uint16_t format_size = 16;
};

std::vector<std::uint8_t> file_of(const FileLayout& layout) {
  // The body is built first because the RIFF size counts everything after itself, beginning with
  // "WAVE".
  std::vector<std::uint8_t> body;
  tag(body, "WAVE");
  body.insert(body.end(), layout.before_format.begin(), layout.before_format.end());
  tag(body, "fmt ");
  put(body, layout.format_size, 4);
  put(body, layout.encoding, 2);
  put(body, layout.channels, 2);
  put(body, layout.rate, 4);
  // Bytes per second, then bytes per frame: 44,100 Hz in 16-bit stereo gives 176,400 and 4.
  put(body, layout.rate * layout.channels * layout.bits / 8, 4);
  put(body, layout.channels * layout.bits / 8, 2);
  put(body, layout.bits, 2);
  for (int i = 16; i < layout.format_size; ++i) body.push_back(0);
  body.insert(body.end(), layout.before_data.begin(), layout.before_data.end());
  tag(body, "data");
  put(body, static_cast<std::uint32_t>(layout.data.size()), 4);
  body.insert(body.end(), layout.data.begin(), layout.data.end());
  std::vector<std::uint8_t> file;
  tag(file, "RIFF");
  put(file, static_cast<std::uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

std::vector<std::uint8_t> chunk(std::string_view id, std::size_t size) {
  std::vector<std::uint8_t> out;
  tag(out, id);
  put(out, static_cast<std::uint32_t>(size), 4);
  // The declared size leaves out the padding byte that an odd chunk gets: 3 bytes of content make
  // a chunk of 8 + 3 + 1 = 12.
  out.resize(out.size() + size + (size & 1), 0xAB);
  return out;
}

TEST(WavReader, ReadsEveryIntegerWidthAndFloats) {
  struct Case {
    const char* name;
    std::uint16_t encoding;
    std::uint16_t bits;
    std::vector<std::uint8_t> data;
    std::vector<float> samples;
  };
  std::vector<std::uint8_t> floats(8);
  const float half = 0.5F;
  const float over = -1.25F;
  // Copied in the host's byte order, so this case needs a little-endian host to match the file
  // format.
  std::memcpy(floats.data(), &half, 4);
  std::memcpy(floats.data() + 4, &over, 4);
  // 8-bit samples are unsigned around 128, so 0xC0 is 64 / 128 = 0.5. The wider integers are
  // signed with the lowest byte first: 0x00, 0x40 is 16,384 / 32,768 = 0.5, and three 0xFF bytes
  // are -1 only if the sign is extended from 24 bits. Floats pass through as they are, even beyond
  // full scale.
  const Case cases[] = {
      {"8-bit", 1, 8, {0x00, 0x80, 0xC0}, {-1.0F, 0.0F, 0.5F}},
      {"16-bit", 1, 16, {0x00, 0x80, 0x00, 0x40, 0xFF, 0xFF}, {-1.0F, 0.5F, -1.0F / 32768}},
      {"24-bit",
       1,
       24,
       {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF},
       {-1.0F, 0.5F, -1.0F / 8388608}},
      {"32-bit", 1, 32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0}, {-1.0F, -0.5F}},
      {"float", 3, 32, floats, {0.5F, -1.25F}},
  };
  for (const Case& c : cases) {
    FileLayout layout;
    layout.encoding = c.encoding;
    layout.bits = c.bits;
    layout.data = c.data;
    const auto decoded = decode_wav(file_of(layout));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->format, (platform::AudioFormat{8000, 1})) << c.name;
    // Exact comparison works because these values are all binary fractions that a float holds
    // without rounding.
    EXPECT_EQ(decoded->samples, c.samples) << c.name;
  }
}

TEST(WavReader, SkipsOtherChunksWhereverTheyStand) {
  FileLayout layout;
  layout.channels = 2;
  layout.rate = 44'100;
  // A stereo frame takes 4 bytes, so the last two of the six are dropped.
  layout.data = {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20};  // a frame and half of one more
  // A reader that ignored the padding would look for "fmt " one byte too early.
  layout.before_format = chunk("JUNK", 3);             // odd: padded to an even size
  layout.before_data = chunk("LIST", 26);
  // Two bytes more than the fields need, which have to be skipped to reach the next chunk.
  layout.format_size = 18;
  const auto decoded = decode_wav(file_of(layout));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->format, (platform::AudioFormat{44'100, 2}));
  EXPECT_EQ(decoded->samples, (std::vector<float>{0.5F, -0.5F}));
}

TEST(WavReader, RefusesWhatItCannotDecode) {
  FileLayout adpcm;
  adpcm.encoding = 2;
  adpcm.bits = 4;
  FileLayout twelve_bit;
  twelve_bit.bits = 12;
  FileLayout float64;
  float64.encoding = 3;
  float64.bits = 64;
  FileLayout no_channels;
  no_channels.channels = 0;
  FileLayout short_format;
  short_format.format_size = 14;
  auto no_data = file_of(FileLayout{});
  no_data.resize(no_data.size() - 8);  // the "data" chunk's header cut off
  FileLayout four_bytes;
  four_bytes.data = {1, 2, 3, 4};
  auto past_end = file_of(four_bytes);
  // The chunk still declares 4 bytes while only 2 are left.
  past_end.resize(past_end.size() - 2);
  std::vector<std::uint8_t> text(64, 'x');
  // 64 bytes are longer than a plain header, so the wrong first tag, not the length, is what gives
  // this one away.
  std::memcpy(text.data(), "RIFX", 4);

  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"empty", {}},
      {"not RIFF", text},
      {"ADPCM", file_of(adpcm)},
      {"12-bit", file_of(twelve_bit)},
      {"64-bit floats", file_of(float64)},
      {"no channels", file_of(no_channels)},
      {"a format chunk too short", file_of(short_format)},
      {"no data chunk", no_data},
      {"a data chunk past the end", past_end},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(decode_wav(file)) << name;
}

TEST(WavWriter, WritesTheSamplesAfterTheHeaderInOrder) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768};
  const auto file = encode_mono_wav(16'000, samples);
  ASSERT_EQ(file.size(), kMonoWavHeaderBytes + 10);
  // The buffer is reserved at its final size, with no spare room left by growth.
  EXPECT_EQ(file.capacity(), file.size());
  const auto decoded = decode_wav(file);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->format, (platform::AudioFormat{16'000, 1}));
  ASSERT_EQ(decoded->samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The reader divides by 32,768, so -32,768 comes back as exactly -1 while 32,767 stays just
    // below 1.
    EXPECT_EQ(decoded->samples[i], static_cast<float>(samples[i]) / 32768.0F) << i;
  }
}

}  // namespace
}  // namespace zb::media
