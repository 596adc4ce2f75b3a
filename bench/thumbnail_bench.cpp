// The thumbnail of a 4000 × 3000 JPEG photo (target: under 150 ms in all), with its decode
// (reduced while libjpeg decodes), its scaling and its JPEG encoding timed apart.

#include <benchmark/benchmark.h>

#include <QtGui/QImage>
#include <filesystem>
#include <random>

#include "backend/media/shell_thumbnail.hpp"
#include "backend/media/thumbnail_jpeg.hpp"
#include "backend/media/thumbnail_scale.hpp"

namespace {

// A temporary file, removed when the program ends.
struct TemporaryFile {
  std::filesystem::path path;
  ~TemporaryFile() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// A photo-like picture: smooth gradients with sensor-like grain, saved once as a JPEG.
const std::filesystem::path& photo_path() {
  // Drawn and saved on the first call only; later calls return the same path, and the static's
  // destructor removes the file at exit.
  static const TemporaryFile photo{[] {
    QImage image(4000, 3000, QImage::Format_RGB32);
    // The fixed seed gives the same grain, and so the same pixels, in every run.
    std::mt19937 grain(11);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const int g = static_cast<int>(grain() % 13);
        // One grain value of 0 to 12 shifts all three channels together. At x = 1600, y = 1200 and
        // g = 5 each channel is 100 + 5 = 105; at the far edge 249 + 12 = 261 wraps to 5.
        line[x] = qRgb((x / 16 + g) % 256, (y / 12 + g) % 256, ((x + y) / 28 + g) % 256);
      }
    }
    auto file = std::filesystem::temp_directory_path() / "zb-thumbnail-bench-photo.jpg";
    image.save(QString::fromStdString(file.string()), "JPEG", 90);
    return file;
  }()};
  return photo.path;
}

void WholeThumbnail(benchmark::State& state) {
  // Makes the photo before timing starts; otherwise the first iteration would also pay for drawing
  // and saving 12 million pixels.
  photo_path();
  for (auto _ : state) {
    auto thumbnail = zb::backend::make_shell_thumbnail(photo_path(), "image/jpeg");
    if (!thumbnail) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(thumbnail);
  }
}
BENCHMARK(WholeThumbnail)->Unit(benchmark::kMillisecond);

void DecodePart(benchmark::State& state) {
  photo_path();
  for (auto _ : state) {
    auto image = zb::backend::decode_thumbnail_source(photo_path());
    if (!image) state.SkipWithError("no image");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(DecodePart)->Unit(benchmark::kMillisecond);

void ScalePart(benchmark::State& state) {
  // Decoded once, outside the loop, so that only the scaling is timed.
  const auto source = zb::backend::decode_thumbnail_source(photo_path());
  for (auto _ : state) {
    auto scaled =
        zb::backend::scale_area_average(zb::backend::pixel_view_of(source->image), source->fitted);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(ScalePart)->Unit(benchmark::kMillisecond);

void EncodePart(benchmark::State& state) {
  const auto source = zb::backend::decode_thumbnail_source(photo_path());
  // Decoding and scaling are both done beforehand; each iteration encodes the same scaled picture.
  const auto scaled =
      zb::backend::scale_area_average(zb::backend::pixel_view_of(source->image), source->fitted);
  for (auto _ : state) {
    auto jpeg = zb::backend::encode_thumbnail_jpeg(scaled);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(EncodePart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
