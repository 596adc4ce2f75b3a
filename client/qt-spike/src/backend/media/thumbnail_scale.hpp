#pragma once

// The resampling of a decoded image into a thumbnail's box: the aspect ratio kept, the longer
// side made 640 pixels (smaller images are enlarged), each output pixel the mean of the source
// area it covers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zb::backend {

inline constexpr std::uint32_t kThumbnailBox = 640;

// Pixels of four bytes, rows `row_stride` bytes apart. Red, green and blue lie at the offsets
// given within a pixel; the fourth byte (alpha or padding) is never read.
struct PixelView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t row_stride = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 1;
  std::uint8_t blue = 2;
};

// The same kind of pixels, handed out a row at a time from the top: `line` is called with
// 0, 1, ..., height - 1 in turn, and the row it gives is read before the next call.
struct PixelRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::function<const std::uint8_t*(std::uint32_t row)> line;
  std::uint8_t red = 0;
  std::uint8_t green = 1;
  std::uint8_t blue = 2;
};

// Pixels of three bytes (red, green, blue), rows packed.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct ScaledSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// r = min(640 / w, 640 / h); each side round(side · r), at least 1. Both sides must be non-zero.
ScaledSize fitted_thumbnail_size(std::uint32_t width, std::uint32_t height);

// `source` resampled to `size` by area averaging, each side weighted by partial coverage. The
// rows are taken in one pass; only the few that the output row being made needs are held.
RgbImage scale_area_average(const PixelRows& source, ScaledSize size);
RgbImage scale_area_average(const PixelView& source, ScaledSize size);

// The most memory that scaling a `width` × `height` source into `size` takes, its result
// included.
std::uint64_t scaling_bytes(std::uint32_t width, std::uint32_t height, ScaledSize size);

}  // namespace zb::backend
