#include "backend/media/thumbnail_scale.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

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

RgbImage scale_area_average(const PixelRows& source, ScaledSize size) {
  const AxisTaps across = axis_taps(source.width, size.width);
  const AxisTaps down = axis_taps(source.height, size.height);
  const std::size_t row_values = std::size_t{size.width} * 3;

  // A source row resampled to the output width.
  const auto resampled = [&](const std::uint8_t* line) {
    std::vector<float> out(row_values);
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
    return out;
  };

  // The resampled source rows from `held_first` on; every output row covers the rows after
  // those of the one before, so each source row is read once, in order.
  std::deque<std::vector<float>> held;
  std::uint32_t held_first = 0;
  RgbImage result{size.width, size.height, std::vector<std::uint8_t>(row_values * size.height)};
  std::vector<float> sum(row_values);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint32_t first = down.first[y];
    const std::uint32_t end = first + (down.offset[y + 1] - down.offset[y]);
    for (; held_first < first; ++held_first) {
      if (held.empty()) {
        source.line(held_first);
      } else {
        held.pop_front();
      }
    }
    while (held_first + held.size() < end) {
      held.push_back(resampled(source.line(held_first + static_cast<std::uint32_t>(held.size()))));
    }
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::uint32_t t = down.offset[y]; t < down.offset[y + 1]; ++t) {
      const float w = down.weight[t];
      const std::vector<float>& row = held[first - held_first + (t - down.offset[y])];
      for (std::size_t v = 0; v < row_values; ++v) sum[v] += w * row[v];
    }
    std::uint8_t* out = result.rgb.data() + std::size_t{y} * row_values;
    for (std::size_t v = 0; v < row_values; ++v) out[v] = to_level(sum[v]);
  }
  return result;
}

RgbImage scale_area_average(const PixelView& source, ScaledSize size) {
  return scale_area_average(
      PixelRows{source.width, source.height,
                [&source](std::uint32_t row) { return source.pixels + row * source.row_stride; },
                source.red, source.green, source.blue},
      size);
}

std::uint64_t scaling_bytes(std::uint32_t width, std::uint32_t height, ScaledSize size) {
  // The taps of both axes (about one weight per source and output pixel, and two indices per
  // output pixel), the held rows with the one being resampled and the sum, and the result.
  const auto taps = [](std::uint64_t from, std::uint64_t to) { return 4 * (from + 3 * to + 2); };
  const std::uint64_t row_bytes = std::uint64_t{size.width} * 3 * sizeof(float);
  const std::uint64_t held_rows = height / std::max<std::uint32_t>(size.height, 1) + 4;
  return taps(width, size.width) + taps(height, size.height) + held_rows * row_bytes +
         std::uint64_t{size.width} * size.height * 3;
}

}  // namespace zb::backend
