// The thumbnail scaler on its own: fitted sizes and area averaging when enlarging and
// reducing.

#include "backend/media/thumbnail_scale.hpp"

#include <gtest/gtest.h>

namespace zb::backend {
namespace {

// Four-byte pixels of a w × h image, the fourth byte set to a value the scaler must ignore.
struct Pixels {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  // The view points into bytes and copies nothing, so the Pixels object must outlive it and its
  // bytes must not be resized meanwhile.
  PixelView view() const { return {width, height, bytes.data(), std::size_t{width} * 4}; }
};

// Calls colour(x, y) once for each pixel, row by row from the top, and packs the rows without
// padding.
Pixels pixels(std::uint32_t width, std::uint32_t height, auto&& colour) {
  Pixels p{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3> rgb = colour(x, y);
      p.bytes.insert(p.bytes.end(), {rgb[0], rgb[1], rgb[2], 0x00});
    }
  }
  return p;
}

// Output rows are packed at three bytes a pixel, so in an image 640 wide the pixel (320, 1) starts
// at byte (640 + 320) * 3 = 2,880.
const std::uint8_t* at(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  return image.rgb.data() + (std::size_t{y} * image.width + x) * 3;
}

TEST(ThumbnailScale, FitsTheLongerSideTo640) {
  struct Case {
    std::uint32_t width, height, expected_width, expected_height;
  };
  // For 3 x 2 the height is 640 * 2 / 3 = 426.67, rounded to 427. For 100,000 x 1 it would round
  // to 0 and is held at 1. Small images are enlarged, so 1 x 1 fills the box.
  for (const Case c : {Case{4000, 3000, 640, 480}, Case{100, 50, 640, 320},
                       Case{1, 100000, 1, 640}, Case{3, 2, 640, 427}, Case{640, 640, 640, 640},
                       Case{100000, 1, 640, 1}, Case{1, 1, 640, 640}}) {
    const ScaledSize size = fitted_thumbnail_size(c.width, c.height);
    EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height;
  }
}

TEST(ThumbnailScale, EnlargesWithoutBlurringAcrossTheMiddle) {
  const Pixels source = pixels(2, 1, [](std::uint32_t x, std::uint32_t) {
    const std::uint8_t v = x == 0 ? 0 : 255;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const RgbImage out = scale_area_average(source.view(), {640, 320});
  ASSERT_EQ(out.rgb.size(), 640u * 320 * 3);
  // Each source pixel covers 320 output columns, so 319 is the last black one and 320 the first
  // white one. Any interpolation between the two would show there.
  for (std::uint32_t y = 0; y < 320; y += 53) {
    EXPECT_EQ(at(out, 0, y)[0], 0);
    EXPECT_EQ(at(out, 319, y)[1], 0);
    EXPECT_EQ(at(out, 320, y)[2], 255);
    EXPECT_EQ(at(out, 639, y)[0], 255);
  }
}

TEST(ThumbnailScale, AveragesACheckerboardToUniformGrey) {
  const Pixels source = pixels(1280, 1280, [](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t v = (x + y) % 2 == 0 ? 0 : 255;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const RgbImage out = scale_area_average(source.view(), {640, 640});
  const auto [low, high] = std::minmax_element(out.rgb.begin(), out.rgb.end());
  // Each output pixel covers a 2 x 2 block with two zeros and two 255s. The mean is 127.5, so
  // rounding either way is accepted.
  EXPECT_GE(*low, 127);
  EXPECT_LE(*high, 128);
}

TEST(ThumbnailScale, ReducesToTheMeanWithPartialCoverage) {
  const Pixels three = pixels(3, 1, [](std::uint32_t x, std::uint32_t) {
    constexpr std::uint8_t kRed[] = {10, 20, 61}, kGreen[] = {0, 0, 255}, kBlue[] = {7, 8, 9};
    return std::array<std::uint8_t, 3>{kRed[x], kGreen[x], kBlue[x]};
  });
  const RgbImage one = scale_area_average(three.view(), {1, 1});
  // Red is 91 / 3 = 30.33, green 255 / 3 = 85 and blue 24 / 3 = 8.
  EXPECT_EQ(one.rgb, (std::vector<std::uint8_t>{30, 85, 8}));

  // Three pixels into two: each output covers one and a half sources.
  const RgbImage two = scale_area_average(three.view(), {2, 1});
  // The middle source counts half on each side. Red is (10 + 10) / 1.5 = 13.33 and (10 + 61) / 1.5
  // = 47.33; blue is 11 / 1.5 = 7.33 and 13 / 1.5 = 8.67, which rounds up to 9.
  EXPECT_EQ(two.rgb, (std::vector<std::uint8_t>{13, 0, 7, 47, 170, 9}));
}

TEST(ThumbnailScale, ReadsRowsByTheirStride) {
  // Rows padded to 16 bytes, the padding filled with white that must not leak in.
  std::vector<std::uint8_t> bytes(16 * 2, 0xFF);
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 8; ++i) bytes[row * 16 + i] = 0;
  }
  // The stride is 16 although two pixels take 8 bytes. A scaler that assumed packed rows would
  // take its second row from the white padding and give grey instead of black.
  const RgbImage out = scale_area_average({2, 2, bytes.data(), 16}, {1, 1});
  EXPECT_EQ(out.rgb, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace zb::backend
