/*
 * Writes 16-bit mono samples as a WAV file and reads WAV bytes back into float samples. The writer
 * fills a buffer sized beforehand, through a pointer that each put call moves on. The reader walks
 * the chunks until it holds a format and data, and checks the format before converting, so the
 * conversion can rely on the sample width and frame size.
 */
#include "backend/media/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace zb::media {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

void put_tag(std::uint8_t*& out, std::string_view tag) {
  std::memcpy(out, tag.data(), 4);
  out += 4;
}

template <class T>
void put_le(std::uint8_t*& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    *out++ = static_cast<std::uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i));
  }
}

std::uint32_t le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

struct FormatChunk {
  std::uint16_t encoding = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// The frame size must equal the packed one, 6 bytes for 24-bit stereo, so samples padded to wider
// slots are refused. This also keeps it above zero for the division in decode_wav.
bool supported(const FormatChunk& format) {
  const bool pcm = format.encoding == kFormatPcm && (format.bits == 8 || format.bits == 16 ||
                                                     format.bits == 24 || format.bits == 32);
  const bool floats = format.encoding == kFormatFloat && format.bits == 32;
  return (pcm || floats) && format.channels >= 1 && format.sample_rate >= 1 &&
         format.block_align == format.channels * (format.bits / 8);
}

// Integers are divided by the size of their negative limit, so the lowest gives -1.0; 8-bit
// samples are unsigned, with silence at 128. Floats pass through unclamped.
float sample_at(const std::uint8_t* in, const FormatChunk& format) {
  switch (format.bits) {
    case 8:
      return (static_cast<float>(in[0]) - 128.0F) / 128.0F;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(le16(in))) / 32768.0F;
    case 24: {
      std::int32_t value = in[0] | in[1] << 8 | in[2] << 16;
      // Extends the sign: 0xFFFFFF is 16,777,215, and less 16,777,216 gives -1.
      if (value & 0x800000) value -= 0x1000000;
      return static_cast<float>(value) / 8388608.0F;
    }
    default:
      if (format.encoding == kFormatFloat) return std::bit_cast<float>(le32(in));
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(in))) /
                                2147483648.0);
  }
}

}  // namespace

std::vector<std::uint8_t> encode_mono_wav(std::uint32_t sample_rate,
                                          std::span<const std::int16_t> samples) {
  // The byte count must fit 32 bits, since the buffer is sized from it; record_voice_note refuses
  // longer recordings before encoding.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> file(kMonoWavHeaderBytes + std::size_t{data_bytes});
  std::uint8_t* out = file.data();
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36.
  put_le<std::uint32_t>(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le<std::uint32_t>(out, 16);
  put_le<std::uint16_t>(out, kFormatPcm);
  put_le<std::uint16_t>(out, 1);
  put_le<std::uint32_t>(out, sample_rate);
  put_le<std::uint32_t>(out, sample_rate * 2);
  put_le<std::uint16_t>(out, 2);
  put_le<std::uint16_t>(out, 16);
  put_tag(out, "data");
  put_le<std::uint32_t>(out, data_bytes);
  for (const std::int16_t sample : samples) put_le<std::int16_t>(out, sample);
  return file;
}

Result<DecodedWav> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF WAVE file");
  }
  std::optional<FormatChunk> format;
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t at = 12;
  // The two chunks may come in either order and others are skipped; nothing after the second is
  // looked at.
  while (bytes.size() - at >= 8 && !(format && data)) {
    const std::uint8_t* header = bytes.data() + at;
    const std::size_t size = le32(header + 4);
    at += 8;
    if (size > bytes.size() - at) return fail("a WAV chunk runs past the end of the file");
    const std::uint8_t* body = bytes.data() + at;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16) return fail("WAV format chunk too short");
      format =
          FormatChunk{le16(body), le16(body + 2), le32(body + 4), le16(body + 12), le16(body + 14)};
    } else if (std::memcmp(header, "data", 4) == 0) {
      data = bytes.subspan(at, size);
    }
    at += size + (size & 1);  // chunks are padded to an even size
    // An odd last chunk may lack its pad byte, which puts the offset one past the end; unclamped,
    // the unsigned subtraction in the loop condition would wrap.
    at = std::min(at, bytes.size());
  }
  if (!format) return fail("WAV file without a format chunk");
  if (!data) return fail("WAV file without a data chunk");
  if (!supported(*format)) return fail("unsupported WAV sample format");

  const std::size_t width = format->bits / 8;
  // A partial frame at the end is dropped: 10 bytes in frames of 4 give 2 frames. Empty data gives
  // no samples and no error.
  const std::size_t frames = data->size() / format->block_align;
  DecodedWav decoded{{format->sample_rate, format->channels}, {}};
  decoded.samples.reserve(frames * format->channels);
  for (std::size_t i = 0; i < frames * format->channels; ++i) {
    decoded.samples.push_back(sample_at(data->data() + i * width, *format));
  }
  return decoded;
}

}  // namespace zb::media
