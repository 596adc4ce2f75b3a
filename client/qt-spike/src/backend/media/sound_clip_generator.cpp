// Writes the C++ source of the five interface sounds: soft sine tones and sweeps of 16-bit
// mono PCM at 44,100 Hz, each a RIFF WAVE file with its "fmt " chunk, a "LIST"/"INFO" chunk
// naming the software that made it, and its "data" chunk. The output depends on nothing but
// this program, so every build makes the same bytes.
//
// Usage: sound_clip_generator OUTPUT.cpp

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 44'100;
// The peak level: -33 dB below full scale.
const double kPeak = 32768.0 * std::pow(10.0, -33.0 / 20.0);
// Fourteen bytes, the terminating zero included.
constexpr std::string_view kSoftwareTag{"Zembrik sound\0", 14};

struct Clip {
  const char* name;
  std::uint32_t samples;
  double start_hz;
  double end_hz;      // reached when the sound stops sounding
  double attack_s;    // faded in over this
  double release_s;   // from here it fades out...
  double sounding_s;  // ...to nothing here; silence after
  std::size_t file_bytes;
};

constexpr Clip kClips[] = {
    {"message_in", 8'820, 660, 880, 0.005, 0.105, 0.130, 17'718},
    {"message_out", 7'717, 520, 780, 0.005, 0.095, 0.120, 15'512},
    {"call_ring", 87'318, 440, 440, 0.200, 1.450, 1.770, 174'714},
    {"call_end", 16'537, 520, 390, 0.005, 0.215, 0.240, 33'152},
    {"error", 14'112, 310, 260, 0.005, 0.165, 0.190, 28'302},
};

// A raised-cosine rise over the attack and fall over the release.
double envelope(const Clip& clip, double t) {
  if (t >= clip.sounding_s) return 0.0;
  if (t < clip.attack_s) return 0.5 - 0.5 * std::cos(std::numbers::pi * t / clip.attack_s);
  if (t < clip.release_s) return 1.0;
  const double fall = (t - clip.release_s) / (clip.sounding_s - clip.release_s);
  return 0.5 + 0.5 * std::cos(std::numbers::pi * fall);
}

std::vector<std::int16_t> synthesize(const Clip& clip) {
  std::vector<std::int16_t> samples(clip.samples);
  double phase = 0.0;
  for (std::uint32_t i = 0; i < clip.samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double progress = std::min(t / clip.sounding_s, 1.0);
    const double hz = clip.start_hz + (clip.end_hz - clip.start_hz) * progress;
    samples[i] =
        static_cast<std::int16_t>(std::lround(kPeak * envelope(clip, t) * std::sin(phase)));
    phase = std::fmod(phase + 2.0 * std::numbers::pi * hz / kRate, 2.0 * std::numbers::pi);
  }
  return samples;
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> wav_file(const std::vector<std::int16_t>& samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto list_bytes = static_cast<std::uint32_t>(4 + 8 + kSoftwareTag.size());
  std::vector<std::uint8_t> out;
  put_tag(out, "RIFF");
  put_le(out, 4 + (8 + 16) + (8 + list_bytes) + (8 + data_bytes), 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, kRate, 4);
  put_le(out, kRate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  put_tag(out, "LIST");
  put_le(out, list_bytes, 4);
  put_tag(out, "INFO");
  put_tag(out, "ISFT");
  put_le(out, static_cast<std::uint32_t>(kSoftwareTag.size()), 4);
  put_tag(out, kSoftwareTag);
  put_tag(out, "data");
  put_le(out, data_bytes, 4);
  for (const std::int16_t sample : samples) put_le(out, static_cast<std::uint16_t>(sample), 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::string source =
      "// Made by sound_clip_generator: do not edit.\n"
      "#include \"backend/media/ui_sound_clips.hpp\"\n\n"
      "namespace zb::media::clips {\nnamespace {\n";
  for (const Clip& clip : kClips) {
    const std::vector<std::uint8_t> file = wav_file(synthesize(clip));
    if (file.size() != clip.file_bytes) {
      std::fprintf(stderr, "%s: %zu bytes instead of %zu\n", clip.name, file.size(),
                   clip.file_bytes);
      return 1;
    }
    source += "constexpr std::uint8_t k_" + std::string(clip.name) + "[] = {";
    for (std::size_t i = 0; i < file.size(); ++i) {
      source += (i % 20 == 0 ? "\n" : "");
      source += std::to_string(file[i]) + ",";
    }
    source += "\n};\n";
  }
  source += "}  // namespace\n\n";
  for (const Clip& clip : kClips) {
    source += "const std::span<const std::uint8_t> " + std::string(clip.name) + "{k_" + clip.name +
              "};\n";
  }
  source += "\n}  // namespace zb::media::clips\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << source;
  return out.flush() ? 0 : 1;
}
