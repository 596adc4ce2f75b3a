#pragma once

// The recognizer's release archive, unpacked flat into a folder: the program (under its
// canonical name, whatever the letter case in the archive) and its shared libraries, nothing
// else, and no name that could reach outside the folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zb::backend {

inline constexpr std::string_view kRecognizerProgram = "whisper-cli";
// Bounds what one archive may unpack to, against archives that inflate without end.
inline constexpr std::uint64_t kMaxUnpackedRuntimeBytes = 512ull * 1024 * 1024;

inline constexpr std::string_view kRuntimeArchiveCorrupt = "Архив ASR-движка повреждён";
inline constexpr std::string_view kRuntimeEntryUnreadable = "Архив ASR-движка не читается";
inline constexpr std::string_view kRuntimeFileNotCreated = "Не удалось установить ASR-движок";
inline constexpr std::string_view kRuntimeEntryNotUnpacked = "Не удалось распаковать ASR-движок";
inline constexpr std::string_view kRuntimeProgramMissing = "В архиве не найден whisper-cli.exe";

// The name under which an archive entry lands in the runtime folder, or nothing for an entry
// that is skipped. The last component on "/" and "\" is taken; an empty one, "." or "..", or one
// with ":" is skipped; the program's name in any ASCII letter case gives the canonical name;
// "lib*.so" and "lib*.so.*" stay as they are; everything else is skipped.
std::optional<std::string> runtime_entry_name(std::string_view entry);

// Unpacks the ZIP archive `archive` into the existing folder `folder`, entries in
// central-directory order; the program gets mode 0755, libraries 0644. The failure is one of
// the texts above; what was written before it stays for the caller to remove.
std::expected<void, std::string_view> unpack_runtime_archive(std::span<const std::uint8_t> archive,
                                                             const std::filesystem::path& folder);

}  // namespace zb::backend
