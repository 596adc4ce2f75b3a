/*
 * Synthesizes a spoken note as an in-memory WAV and lays out a data folder so that speech
 * recognition looks already installed. The paths and the minimum model size come from the
 * backend's own functions and constants, so the fake layout follows the real one. The files
 * outlive the installer object, which holds only the settings.
 */
#include "bridge/voice_test_support.hpp"

#include <cmath>
#include <fstream>
#include <string>

#include "backend/speech/speech_install.hpp"
#include "speech/speech_test_support.hpp"

namespace zb::test {
namespace {

constexpr platform::AudioFormat kMicrophoneFormat{8000, 1};
// Any 64 hex digits: the installed marker holds the same.
constexpr const char* kRuntimeDigest =
    "5f0c4b1e0f1d2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3";

}  // namespace

platform::testing::WavMicrophone spoken_note(std::chrono::milliseconds duration,
                                             platform::testing::WavMicrophone::AtEnd at_end) {
  // Multiplying before dividing keeps part seconds: 1500 ms gives 1500 * 8000 / 1000 = 12000
  // frames, one sample each in mono. The step of 0.3 radians per sample makes a tone of about 382
  // Hz.
  const auto frames = static_cast<std::size_t>(duration.count()) * kMicrophoneFormat.sample_rate / 1000;
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = 0.4F * static_cast<float>(std::sin(static_cast<double>(i) * 0.3));
  }
  platform::testing::WavMicrophone microphone;
  microphone.wav = platform::testing::encode_pcm16_wav(kMicrophoneFormat, samples);
  microphone.at_end = at_end;
  return microphone;
}

InstalledFakeRecognizer::InstalledFakeRecognizer(const std::filesystem::path& data_folder) {
  namespace fs = std::filesystem;
  const fs::path model = backend::speech_model_path(data_folder);
  fs::create_directories(model.parent_path());
  // The temporary closes at once, leaving an empty file for resize_file, which needs an existing
  // one and extends it with zeros.
  std::ofstream{model};
  fs::resize_file(model, backend::kMinSpeechModelBytes);
  const fs::path program = backend::speech_program_path(data_folder);
  fs::create_directories(program.parent_path());
  // Overwriting lets a second object use the same folder without an exception.
  fs::copy_file(backend::testing::fake_recognizer_path(), program,
                fs::copy_options::overwrite_existing);
  std::ofstream(backend::speech_runtime_marker_path(data_folder), std::ios::binary)
      << kRuntimeDigest;
  // Addresses that nothing answers: a request would fail the transcription.
  settings_.push_back(std::make_unique<ScopedEnv>("ZB_ASR_MODEL_URL", "https://127.0.0.1:9/model"));
  settings_.push_back(
      std::make_unique<ScopedEnv>("ZB_ASR_RUNTIME_URL", "https://127.0.0.1:9/runtime.zip"));
  // Must equal the marker's text written above.
  settings_.push_back(std::make_unique<ScopedEnv>("ZB_ASR_RUNTIME_SHA256", kRuntimeDigest));
  settings_.push_back(std::make_unique<ScopedEnv>("ZB_ASR_MODEL_SHA256", std::nullopt));
}

}  // namespace zb::test
