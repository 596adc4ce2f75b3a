/*
 * Decides whether the preview image carried inside an attachment may be shown, and if so wraps its
 * base64 text in a data URL. inline_thumbnail_url drives the rest: it bounds the text, decodes it,
 * takes the declared size from the header through image_header_size, then walks the chunks of a
 * PNG or the segments of a JPEG. No pixel is decoded on the way. A failed check ends with nothing,
 * and no state is kept between calls.
 */
#include "backend/attachments/inline_thumbnail.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "zb/base/base64.hpp"

namespace zb::backend {
namespace {

// Neither this nor the two readers below check bounds: the caller must have made sure that the
// bytes exist. The top byte is widened before the shift, since a plain byte promotes to a signed
// int and 0x80 shifted by 24 would run into the sign bit.
std::uint32_t big_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::uint32_t big_endian_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 8 | bytes[at + 1];
}

std::uint32_t little_endian_24(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16;
}

bool has_text_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  if (bytes.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (bytes[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::optional<ImageSize> png_size(std::span<const std::uint8_t> image) {
  if (image.size() < 24 || !has_text_at(image, 0, kPngSignature) ||
      !has_text_at(image, 12, "IHDR")) {
    return std::nullopt;
  }
  return ImageSize{big_endian_32(image, 16), big_endian_32(image, 20)};
}

// Start-of-frame markers: C0 to CF except the DHT (C4), JPG (C8) and DAC (CC) markers.
bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Steps from segment to segment by their lengths until a start-of-frame gives the size. Stricter
// than jpeg_layout: a byte other than 0xFF where a marker should start, or a segment that runs
// past the end, gives nothing.
std::optional<ImageSize> jpeg_size(std::span<const std::uint8_t> image) {
  if (image.size() < 6 || image[0] != 0xFF || image[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  for (;;) {
    if (at >= image.size() || image[at] != 0xFF) return std::nullopt;
    while (at < image.size() && image[at] == 0xFF) ++at;  // the marker's prefix and fill bytes
    if (at >= image.size()) return std::nullopt;
    const std::uint8_t marker = image[at++];
    if (marker == 0xD8 || marker == 0xD9) continue;
    if (marker == 0xDA) return std::nullopt;
    if (at + 2 > image.size()) return std::nullopt;
    const std::uint32_t length = big_endian_16(image, at);
    if (length < 2 || at + length > image.size()) return std::nullopt;
    if (is_start_of_frame(marker) && length >= 7) {
      // After the length (2 bytes) and the sample precision (1) comes the height, then the width:
      // bytes 00 11 08 01 E0 02 80 give height 480 and width 640.
      return ImageSize{big_endian_16(image, at + 5), big_endian_16(image, at + 3)};
    }
    at += length;
  }
}

// Markers that stand alone, without a length: the temporary marker, the restart markers and
// the start and end of the image.
bool is_standalone_marker(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
}

// The application segments APP0 to APP15 and the comment.
bool is_metadata_marker(std::uint8_t marker) {
  return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

std::optional<ImageSize> webp_size(std::span<const std::uint8_t> image) {
  if (image.size() < 30 || !has_text_at(image, 0, "RIFF") || !has_text_at(image, 8, "WEBP") ||
      !has_text_at(image, 12, "VP8")) {
    return std::nullopt;
  }
  switch (image[15]) {
    case ' ':  // lossy: a key frame's start code, then 14-bit width and height
      if (image[23] != 0x9D || image[24] != 0x01 || image[25] != 0x2A) return std::nullopt;
      return ImageSize{(image[27] & 0x3Fu) * 256u + image[26],
                       (image[29] & 0x3Fu) * 256u + image[28]};
    case 'L':  // lossless: a signature byte, then 14-bit width and height less one
      if (image[20] != 0x2F) return std::nullopt;
      // Width and height are packed across byte borders: bytes 3F C1 3B 00 from 21 on give 1 + 63
      // + 1 * 256 = 320 wide and 1 + 3 + 59 * 4 = 240 high.
      return ImageSize{1u + image[21] + (image[22] & 0x3Fu) * 256u,
                       1u + (image[22] >> 6u) + image[23] * 4u + (image[24] & 0x0Fu) * 1024u};
    case 'X':  // extended: the canvas's 24-bit width and height less one
      return ImageSize{1u + little_endian_24(image, 24), 1u + little_endian_24(image, 27)};
    default:
      return std::nullopt;
  }
}

constexpr std::uint64_t kPngSignatureBytes = 8;
// A chunk's length, type and CRC around its data.
constexpr std::uint64_t kPngChunkFrame = 12;
// The most a chunk's length may say.
constexpr std::uint32_t kMaxPngChunkLength = 0x7FFFFFFF;
constexpr std::uint32_t kPngHeaderLength = 13;
constexpr std::uint32_t kMaxPngPaletteLength = 3 * 256;
constexpr std::uint32_t kMaxPngTransparencyLength = 256;

bool is_png_chunk(std::span<const std::uint8_t> type, std::string_view name) {
  return has_text_at(type, 0, name);
}

}  // namespace

// Reads eight bytes for each chunk's head and probes one byte at its end, so the chunk's data is
// never loaded, however long it is.
std::optional<PngLayout> png_layout(const ReadImageAt& read_at) {
  std::array<std::uint8_t, 8> head{};
  const std::span<const std::uint8_t> type = std::span(head).subspan(4);
  if (!read_at(0, head) || !has_text_at(head, 0, kPngSignature)) return std::nullopt;
  PngLayout layout;
  std::uint64_t at = kPngSignatureBytes;
  for (bool first = true;; first = false) {
    if (!read_at(at, head)) return std::nullopt;
    const std::uint32_t length = big_endian_32(head, 0);
    if (length > kMaxPngChunkLength) return std::nullopt;
    // One comparison keeps two rules: the first chunk must be IHDR, and no later one may be.
    if (first != is_png_chunk(type, "IHDR")) return std::nullopt;
    if (is_png_chunk(type, "IEND")) return layout;
    // The chunk must be whole: its last byte (the CRC's) has to be there.
    std::array<std::uint8_t, 1> last{};
    // An IHDR at 8 with 13 bytes of data ends at 8 + 12 + 13 - 1 = 32, and the next chunk starts
    // at 33. The sums are 64-bit, so a length near its limit does not wrap.
    if (!read_at(at + kPngChunkFrame + length - 1, last)) return std::nullopt;
    at += kPngChunkFrame + length;
    if (is_png_chunk(type, "IHDR")) {
      if (length != kPngHeaderLength) return std::nullopt;
    } else if (is_png_chunk(type, "PLTE")) {
      if (length > kMaxPngPaletteLength) return std::nullopt;
    } else if (is_png_chunk(type, "tRNS")) {
      if (length > kMaxPngTransparencyLength) return std::nullopt;
    } else if (!is_png_chunk(type, "IDAT")) {
      // A critical chunk (upper-case first letter) that no decoder here knows.
      if ((type[0] & 0x20) == 0) return std::nullopt;
      // Only the data counts, not the 12 bytes around it; a total of 8,192 still passes, 8,193
      // does not.
      layout.ancillary_bytes += length;
      if (layout.ancillary_bytes > kMaxPngAncillaryBytes) return std::nullopt;
    }
  }
}

std::optional<PngLayout> png_layout(std::span<const std::uint8_t> png) {
  return png_layout([png](std::uint64_t offset, std::span<std::uint8_t> bytes) {
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (offset > png.size() || png.size() - offset < bytes.size()) return false;
    std::copy_n(png.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
    return true;
  });
}

std::optional<ImageSize> image_header_size(std::string_view mime,
                                           std::span<const std::uint8_t> image) {
  if (mime == "image/png") return png_size(image);
  if (mime == "image/jpeg") return jpeg_size(image);
  if (mime == "image/webp") return webp_size(image);
  return std::nullopt;
}

// Goes on past the first scan, unlike jpeg_size, and is lenient about a cut-off end: once a frame
// header was found, running out of bytes ends the walk with what was gathered so far.
std::optional<JpegLayout> jpeg_layout(std::span<const std::uint8_t> jpeg, std::size_t max_scans) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  JpegLayout layout;
  bool framed = false;
  std::size_t at = 2;
  while (at < jpeg.size()) {
    // The next marker: stray bytes and the entropy-coded data of a scan are passed over; in
    // those, 0xFF is followed by 0x00 (a stuffed byte) or a restart marker.
    const auto* next = static_cast<const std::uint8_t*>(
        std::memchr(jpeg.data() + at, 0xFF, jpeg.size() - at));
    if (next == nullptr) break;
    at = static_cast<std::size_t>(next - jpeg.data());
    while (at < jpeg.size() && jpeg[at] == 0xFF) ++at;
    if (at >= jpeg.size()) break;
    const std::uint8_t marker = jpeg[at++];
    if (marker == 0xD9) break;
    if (marker == 0x00 || is_standalone_marker(marker)) continue;
    if (at + 2 > jpeg.size()) break;
    const std::uint32_t length = big_endian_16(jpeg, at);
    if (marker == 0xDA) {
      if (!framed) return std::nullopt;
      // The count stops one above the limit, which is how the caller tells too many scans from
      // just enough: with a limit of 100, the 101st ends the walk and scans says 101.
      if (++layout.scans > max_scans) break;
    } else if (is_start_of_frame(marker) && !framed && length >= 8 && at + 8 <= jpeg.size()) {
      framed = true;
      layout.components = jpeg[at + 7];
      // Frames 2, 6, 10 and 14 (0xC2, 0xC6, 0xCA, 0xCE) are progressive.
      layout.progressive = (marker & 0x03) == 0x02;
    } else if (is_metadata_marker(marker)) {
      layout.metadata_bytes += length;
    }
    // A length of 0 or 1 still steps over the length field itself. After a scan's header this
    // lands in the entropy-coded data, which the search for 0xFF then crosses.
    at += std::max<std::uint32_t>(length, 2);
  }
  if (!framed) return std::nullopt;
  return layout;
}

std::optional<std::string> inline_thumbnail_url(std::string_view mime, std::string_view data) {
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") return std::nullopt;
  // Bounded before decoding, so an oversized text costs no decoding. The two limits agree: 131,072
  // characters, four for every three bytes, make 98,304 bytes.
  if (data.size() > kMaxThumbnailText) return std::nullopt;
  const auto image = base64_decode(data, Base64::std_unpadded);
  if (!image || image->size() > kMaxThumbnailBytes) return std::nullopt;
  const auto size = image_header_size(mime, *image);
  // The pixel limit bites before both sides reach their maximum: 4,096 by 1,024 just passes, 4,096
  // by 4,096 does not.
  if (!size || size->width < 1 || size->width > kMaxThumbnailSide || size->height < 1 ||
      size->height > kMaxThumbnailSide ||
      std::uint64_t{size->width} * size->height > kMaxThumbnailPixels) {
    return std::nullopt;
  }
  if (mime == "image/png" && !png_layout(*image)) return std::nullopt;
  if (mime == "image/jpeg") {
    const auto layout = jpeg_layout(*image, kMaxJpegScans);
    if (!layout || layout->scans > kMaxJpegScans) return std::nullopt;
  }
  std::string url = "data:";
  url.append(mime).append(";base64,").append(data);
  return url;
}

}  // namespace zb::backend
