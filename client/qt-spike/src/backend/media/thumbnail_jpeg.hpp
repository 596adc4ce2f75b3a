#pragma once

// The JPEG of a thumbnail: baseline, quality 82 on libjpeg's scale, Y, Cb and Cr each sampled
// 1 × 1, a JFIF header and no other marker.

#include <optional>

#include "backend/media/thumbnail_scale.hpp"
#include "zb/base/base64.hpp"

namespace zb::backend {

inline constexpr int kThumbnailQuality = 82;

// The encoded file, or nothing when the encoder fails.
std::optional<Bytes> encode_thumbnail_jpeg(const RgbImage& image);

}  // namespace zb::backend
