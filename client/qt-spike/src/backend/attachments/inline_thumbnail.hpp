#pragma once

// The preview image that an attachment carries inside its content, as a data URL the
// interface can show at once: only a PNG, JPEG or WebP image whose header gives a sensible
// size, never a text that would make the image decoder read anything larger.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zb::backend {

inline constexpr std::size_t kMaxThumbnailText = 131072;
inline constexpr std::size_t kMaxThumbnailBytes = 98304;
inline constexpr std::uint32_t kMaxThumbnailSide = 4096;
inline constexpr std::uint64_t kMaxThumbnailPixels = 4194304;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size that the header of an image of type `mime` ("image/png", "image/jpeg" or
// "image/webp") declares; nothing for another type or a header that does not read.
std::optional<ImageSize> image_header_size(std::string_view mime,
                                           std::span<const std::uint8_t> image);

// More scans than any encoder writes for a photo (a progressive one has about ten): a JPEG
// with more is refused before it is decoded, since every scan costs the decoder a pass over
// the whole picture.
inline constexpr std::size_t kMaxJpegScans = 100;

// What a JPEG's segments tell before it is decoded: the frame's components and whether it is
// progressive, its start-of-scan segments, counted up to `max_scans` + 1 at most, and the bytes
// of its comment and application segments (text, Exif, colour profiles) before the scans stop
// the count. Bytes between segments are skipped as the decoder skips them; nothing when no
// frame header comes before the first scan.
struct JpegLayout {
  std::uint32_t components = 0;
  bool progressive = false;
  std::size_t scans = 0;
  std::uint64_t metadata_bytes = 0;
};
std::optional<JpegLayout> jpeg_layout(std::span<const std::uint8_t> jpeg, std::size_t max_scans);

// What a PNG's chunks tell before it is decoded: the bytes of its ancillary chunks (text,
// colour profiles, anything but IHDR, PLTE, tRNS, IDAT and IEND), which the decoder may inflate
// up to kMaxInflateRatio times. Read by `read_at`, which fills its span with the bytes at the
// offset and is false when the file has fewer. Nothing unless the chunks are whole, IHDR comes
// first, IEND ends them, no other critical chunk is among them and the ancillary chunks hold
// at most kMaxPngAncillaryBytes in all: a text or profile that would cost more than a few
// megabytes once inflated never reaches the decoder.
inline constexpr std::uint64_t kMaxPngAncillaryBytes = 8192;
// The most that zlib's deflate format expands a byte of compressed data to.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;
struct PngLayout {
  std::uint64_t ancillary_bytes = 0;
};
using ReadImageAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> bytes)>;
std::optional<PngLayout> png_layout(const ReadImageAt& read_at);
std::optional<PngLayout> png_layout(std::span<const std::uint8_t> png);

// "data:" + mime + ";base64," + data when `data` is standard base64 without padding of at
// most 131,072 characters and 98,304 bytes, and the image is 1 to 4,096 pixels per side and at
// most 4,194,304 pixels in all, a PNG whose chunks png_layout takes, a JPEG of at most
// kMaxJpegScans scans; else nothing.
std::optional<std::string> inline_thumbnail_url(std::string_view mime, std::string_view data);

}  // namespace zb::backend
