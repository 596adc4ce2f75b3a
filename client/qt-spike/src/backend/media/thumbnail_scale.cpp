#include "backend/media/thumbnail_scale.hpp"

#include <algorithm>
#include <cmath>

namespace zb::backend {
namespace {

// The source pixels that output pixel i covers and their weights, on one axis. Output pixel i
// spans [i·from, (i+1)·from) and source pixel s spans [s·to, (s+1)·to) in units of 1/(from·to)
// of the axis, so every overlap is an exact integer and the weights of one output sum to 1.
struct AxisTaps {
  std::vector<std::uint32_t> first;   // per output: the first source pixel
  std::vector<std::uint32_t> offset;  // per output: where its weights start; one extra at the end
  std::vector<float> weight;
};

AxisTaps axis_taps(std::uint32_t from, std::uint32_t to) {
  AxisTaps taps;
  taps.first.reserve(to);
  taps.offset.reserve(to + 1);
  const double total = from;
  for (std::uint64_t i = 0; i < to; ++i) {
    const std::uint64_t begin = i * from;
    const std::uint64_t end = begin + from;
    auto source = static_cast<std::uint32_t>(begin / to);
    taps.first.push_back(source);
    taps.offset.push_back(static_cast<std::uint32_t>(taps.weight.size()));
    for (; source < from && std::uint64_t{source} * to < end; ++source) {
      const std::uint64_t low = std::max<std::uint64_t>(begin, std::uint64_t{source} * to);
      const std::uint64_t high = std::min<std::uint64_t>(end, std::uint64_t{source + 1} * to);
      taps.weight.push_back(static_cast<float>(static_cast<double>(high - low) / total));
    }
  }
  taps.offset.push_back(static_cast<std::uint32_t>(taps.weight.size()));
  return taps;
}

std::uint8_t to_level(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

ScaledSize fitted_thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const double ratio = std::min(static_cast<double>(kThumbnailBox) / width,
                                static_cast<double>(kThumbnailBox) / height);
  const auto side = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
  };
  return {side(width), side(height)};
}

RgbImage scale_area_average(const PixelView& source, ScaledSize size) {
  const AxisTaps across = axis_taps(source.width, size.width);
  const AxisTaps down = axis_taps(source.height, size.height);

  // Rows first: every source row resampled to the output width, then the columns.
  std::vector<float> rows(std::size_t{source.height} * size.width * 3);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* line = source.pixels + y * source.row_stride;
    float* out = rows.data() + std::size_t{y} * size.width * 3;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      float red = 0, green = 0, blue = 0;
      const std::uint8_t* pixel = line + std::size_t{across.first[x]} * 4;
      for (std::uint32_t t = across.offset[x]; t < across.offset[x + 1]; ++t, pixel += 4) {
        const float w = across.weight[t];
        red += w * pixel[source.red];
        green += w * pixel[source.green];
        blue += w * pixel[source.blue];
      }
      out[x * 3] = red;
      out[x * 3 + 1] = green;
      out[x * 3 + 2] = blue;
    }
  }

  RgbImage result{size.width, size.height, std::vector<std::uint8_t>(std::size_t{size.width} *
                                                                      size.height * 3)};
  const std::size_t row_values = std::size_t{size.width} * 3;
  std::vector<float> sum(row_values);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* row = rows.data() + std::size_t{down.first[y]} * row_values;
    for (std::uint32_t t = down.offset[y]; t < down.offset[y + 1]; ++t, row += row_values) {
      const float w = down.weight[t];
      for (std::size_t v = 0; v < row_values; ++v) sum[v] += w * row[v];
    }
    std::uint8_t* out = result.rgb.data() + std::size_t{y} * row_values;
    for (std::size_t v = 0; v < row_values; ++v) out[v] = to_level(sum[v]);
  }
  return result;
}

}  // namespace zb::backend
