#pragma once

// One run of the speech recognizer: the voice note written into a private job folder, the
// program started with an exact argument vector (never through a shell), its output drained,
// its text file judged, and the job folder removed whatever happened.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zb::backend {

inline constexpr std::string_view kRecognizerThreads = "6";
inline constexpr std::string_view kJobFolderPrefix = "zembrik-asr-";

inline constexpr std::string_view kJobFolderNotCreated = "Не удалось подготовить временный ASR-каталог";
inline constexpr std::string_view kVoiceNotWritten = "Не удалось подготовить голосовое для ASR";
inline constexpr std::string_view kRecognizerNotStarted = "Не удалось запустить локальный ASR-движок";
inline constexpr std::string_view kRecognizerFailed = "Локальный ASR-движок завершился с ошибкой";
inline constexpr std::string_view kNoSpeech = "Речь не распознана";

struct RecognizerRun {
  std::filesystem::path program;
  std::filesystem::path model;
  std::span<const std::uint8_t> voice_wav;
  std::string_view language;  // "en" gives "en"; every other value "ru"
  // A child still running after this long is killed and the run fails.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
};

// The folder that job folders go into: $XDG_RUNTIME_DIR when it is an absolute path, else the
// system's temporary folder.
std::filesystem::path job_folder_parent();

// The recognized text, its white-space runs made single spaces, or a failure text: one of the
// texts above, or the program's trimmed standard error when it left no readable text file.
// The child gets "-m" model "-f" voice.wav "-l" code "-t" "6" "-nt" "-np" "-otxt" "-of"
// job/transcript, an empty and closed standard input, the inherited environment with
// LD_LIBRARY_PATH prefixed by the program's folder, and the job folder (mode 0700, files
// 0600) holds the plaintext voice note only while it runs. Blocks until the child has ended.
std::expected<std::string, std::string> run_speech_recognizer(const RecognizerRun& run);

// Splits `text` at every run of Unicode white space and joins the pieces with single spaces.
std::string join_words(std::string_view text);

}  // namespace zb::backend
