#pragma once

// Offline media staging: a picked file or a recorded voice note is copied into a folder beside
// the local database and flushed to disk before anything refers to it, so an upload queued for
// it survives a restart and a lost network. A file kept on this device only (the
// saved-messages conversation) is staged the same way into a folder of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"

namespace zb::backend {

// The folder of files waiting for upload, and the one of files that never leave this device.
inline constexpr std::string_view kOutboxMediaFolder = "outbox-media";
inline constexpr std::string_view kSavedMediaFolder = "saved-media";

// A staged path, or the status text of the failure.
using StagedPath = std::expected<std::filesystem::path, std::string>;

// An operating system's error as "<description> (os error <code>)".
std::string os_error_text(const std::error_code& error);

// `folder_name` beside the database file, created with its missing parents when absent.
StagedPath outbox_media_dir(const std::filesystem::path& database_path,
                            std::string_view folder_name = kOutboxMediaFolder);

// Test seam: runs between reading the source's size and copying it.
using BeforeStagingCopy = std::function<void()>;

// Copies `source` to "<folder>/<item id>.<extension>", replacing a file there, checks that the
// copy holds as many bytes as the source had and flushes it. What a failure left at the staged
// path is removed.
StagedPath stage_attachment_copy(const std::filesystem::path& database_path, const Uuid& item,
                                 const std::filesystem::path& source, std::string_view extension,
                                 std::string_view folder_name = kOutboxMediaFolder,
                                 const BeforeStagingCopy& before_copy = {});

// Writes `bytes` to "<folder>/<item id>.<extension>" and flushes them. What a failure left at
// the staged path is removed.
StagedPath stage_voice_note(const std::filesystem::path& database_path, const Uuid& item,
                            std::span<const std::uint8_t> bytes, std::string_view extension,
                            std::string_view folder_name = kOutboxMediaFolder);

}  // namespace zb::backend
