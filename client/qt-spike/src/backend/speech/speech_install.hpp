#pragma once

// The speech-recognition model and program under the data folder: downloaded once, verified
// before they are kept, and looked at (metadata and the install marker only) before every
// transcription. Both installations take one process-wide lock, held across their downloads,
// so two transcriptions never fetch or write the same files at once; each transcription runs
// on a worker thread of its own, which the lock blocks while another installs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/speech/speech_settings.hpp"

namespace zb::backend {

using SpeechResult = std::expected<std::filesystem::path, std::string>;

// What a transcription fails with, before any download, when this build names no digest for
// the recognizer's archive.
inline constexpr std::string_view kSpeechNotConfigured = "Локальная транскрипция не настроена";

// The model is accepted when its length lies in this window (70 MiB to 85 MiB inclusive).
inline constexpr std::uint64_t kMinSpeechModelBytes = 73'400'320;
inline constexpr std::uint64_t kMaxSpeechModelBytes = 89'128'960;
inline constexpr std::uint64_t kMaxRuntimeArchiveBytes = 256ull * 1024 * 1024;
inline constexpr std::uint32_t kSpeechDownloadRedirects = 10;
inline constexpr std::chrono::seconds kModelDownloadTimeout{300};
inline constexpr std::chrono::seconds kRuntimeDownloadTimeout{180};

// "models/ggml-tiny.bin", "asr/whisper-cli" and the marker "asr/.archive-sha256" holding the
// digest of the archive the runtime folder was unpacked from.
std::filesystem::path speech_model_path(const std::filesystem::path& data_folder);
std::filesystem::path speech_program_path(const std::filesystem::path& data_folder);
std::filesystem::path speech_runtime_marker_path(const std::filesystem::path& data_folder);

// The model's path. A model in the window is kept without a request; otherwise the download
// must lie in the window and match the configured digest when there is one, and it replaces
// the model through "ggml-tiny.bin.download".
boost::asio::awaitable<SpeechResult> install_speech_model(std::filesystem::path data_folder,
                                                          SpeechSettings settings);

// The program's path. Without a configured archive digest nothing is installed or run, and
// the failure is kSpeechNotConfigured. A
// runtime folder whose marker matches the digest and that holds the program is kept without a
// request; otherwise the archive is downloaded, checked against the digest and unpacked into a
// staging folder beside "asr", which replaces "asr" only once every entry is complete.
boost::asio::awaitable<SpeechResult> install_speech_runtime(std::filesystem::path data_folder,
                                                            SpeechSettings settings);

}  // namespace zb::backend
