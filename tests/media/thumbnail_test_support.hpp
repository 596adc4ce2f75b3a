#pragma once

// Images written by the thumbnail tests, and what a thumbnail's JPEG holds as libjpeg reads
// it back.

#include <QtGui/QImage>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A PNG of `width` × `height` black pixels of the given bit depth and colour type (a palette
// of two colours for type 3), written a row at a time so that the test never holds the
// pixels; `pixel_rows` limits the rows written, for a file cut short after its header.
std::string black_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                      std::optional<std::uint32_t> pixel_rows = std::nullopt);
// A PNG chunk with its length and CRC.
std::string png_chunk(const std::string& type, const std::string& data);

// A CMYK JPEG of smooth colours, as print tools write them.
std::string cmyk_jpeg(int width, int height);
// `jpeg` with `count` copies of its last start-of-scan segment, without data, before its end:
// scans that change nothing but cost the decoder a pass each.
std::string with_empty_scans(const std::string& jpeg, std::size_t count);

// How far the process's resident high-water mark rose above its resident size while `work`
// ran, in bytes.
std::uint64_t resident_peak_growth(const std::function<void()>& work);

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
