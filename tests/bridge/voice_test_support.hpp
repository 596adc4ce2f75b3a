#pragma once

// What the voice-note tests of the bridge share: a spoken note for the WAV-file microphone, and
// the fake recognizer installed in a data folder as if downloaded before, so a transcription
// makes no installation request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/wav_file_audio.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

// A microphone that delivers `duration` of a tone at once and then ends, or stalls until the
// recording is finished. `on_exhausted` runs when its last sample has been taken.
platform::testing::WavMicrophone spoken_note(std::chrono::milliseconds duration,
                                             platform::testing::WavMicrophone::AtEnd at_end =
                                                 platform::testing::WavMicrophone::AtEnd::end);

// The fake recognizer, the smallest model and the runtime marker under `data_folder`, and the
// speech settings that accept them, for the life of this object.
class InstalledFakeRecognizer {
 public:
  explicit InstalledFakeRecognizer(const std::filesystem::path& data_folder);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> settings_;
};

}  // namespace zb::test
