#pragma once

// Images written by the thumbnail tests, and what a thumbnail's JPEG holds as libjpeg reads
// it back.

#include <QtGui/QImage>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zb::backend::testing {

// A smooth picture with some texture, like a photo.
QImage photo_like(int width, int height);
// Pixels of a seeded noise source; the first `noisy` pixels in reading order are noise, the
// rest mid grey.
QImage partly_noisy(int width, int height, std::size_t noisy);

void save_image(const QImage& image, const std::filesystem::path& path, const char* format);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::array<int, 2>> sampling;  // horizontal and vertical, per component
  bool progressive = false;
  std::array<std::array<std::uint16_t, 64>, 2> quant{};  // tables 0 and 1, natural order
  std::vector<std::uint8_t> rgb;
};
// The JPEG read with libjpeg; nothing when it does not decode.
std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& jpeg);

// The marker codes of the JPEG's segments up to and including the start of scan.
std::vector<std::uint8_t> jpeg_markers(const std::vector<std::uint8_t>& jpeg);

}  // namespace zb::backend::testing
