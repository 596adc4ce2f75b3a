#pragma once

// The small JPEG preview of an image file that travels inside an attachment's content and
// that the interface shows for a queued file: fitted into 640 × 640, at most 96 KiB. Images
// are read by Qt's image readers; other files (videos included) have no source on this
// platform and give none.

#include <QtGui/QImage>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/media/thumbnail_scale.hpp"

namespace zb::backend {

inline constexpr std::size_t kMaxShellThumbnailBytes = 98304;
// The memory that one thumbnail may take in all: the file where it is read whole, the
// decoder's own buffers, the decoded image, its conversion and the scaler's buffers.
inline constexpr std::uint64_t kThumbnailMemoryBudget = 512ull * 1024 * 1024;

struct ShellThumbnail {
  std::string mime;  // always "image/jpeg"
  std::string data;  // standard base64 without padding
};

// The thumbnail of the file at `path` of type `mime`, or nothing for any failure: a type
// that does not begin exactly "image/", a file that is not a PNG, JPEG or WebP image, a JPEG
// of more than kMaxJpegScans scans, an image whose header says it needs more than
// `memory_budget` bytes, a decoder or encoder error or a JPEG over 98,304 bytes. Nothing is
// allocated for the image before its header has been checked against the budget. Keeps no
// state; safe on any thread.
std::optional<ShellThumbnail> make_shell_thumbnail(const std::filesystem::path& path,
                                                   std::string_view mime);
std::optional<ShellThumbnail> make_shell_thumbnail_within(const std::filesystem::path& path,
                                                          std::string_view mime,
                                                          std::uint64_t memory_budget);

// A decoded image and the size of its thumbnail, fitted from the image's full size.
struct ThumbnailSource {
  QImage image;
  ScaledSize fitted;
};

// The decoded image of a PNG, JPEG or WebP file for a thumbnail, its format chosen by the
// file's signature and by its extension when the signature is not one of the three: a JPEG
// decoded at the smallest size libjpeg reaches that still covers the thumbnail, the others
// at full size; nothing when it fails or passes `memory_budget` as make_shell_thumbnail says.
std::optional<ThumbnailSource> decode_thumbnail_source(
    const std::filesystem::path& path, std::uint64_t memory_budget = kThumbnailMemoryBudget);

// The rows of `image` as 32-bit pixels 0xAARRGGBB, alpha not premultiplied (so transparent
// pixels keep their stored colour): read in place when the image has them, else converted a
// band of rows at a time. `failed` is set when a conversion fails; the rows are then blank.
PixelRows argb_rows_of(const QImage& image, bool& failed);

// The pixels of an image of format RGB32 or ARGB32, read in place.
PixelView pixel_view_of(const QImage& image);

}  // namespace zb::backend
