/*
 * Puts outgoing media into a folder beside the database, so that a queued item has a file of its
 * own. Both staging functions go the same way: staged_path creates the folder and names the
 * target, the data is written and flushed to disk, and only then is the path returned. A step that
 * fails once writing has begun removes the target and returns a status text.
 */
#include "backend/attachments/offline_staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace zb::backend {
namespace {

std::string failure(std::string_view prefix, const std::error_code& error) {
  return fmt::format("{}{}", prefix, os_error_text(error));
}

// Has to be called straight after the failing call, before another one can overwrite errno.
std::error_code last_os_error() { return {errno, std::generic_category()}; }

// Opens an existing file for writing without creating or truncating it, and flushes it to disk.
std::error_code flush_to_disk(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) return last_os_error();
  std::error_code error;
  if (::fsync(descriptor) != 0) error = last_os_error();
  // The descriptor is closed in either case, but an error from close counts only when fsync gave
  // none, so the first cause is the one reported.
  if (::close(descriptor) != 0 && !error) error = last_os_error();
  return error;
}

// Removes the file a failed step left; whatever else is at the path stays.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
    std::filesystem::remove(path, ignored);
  }
}

StagedPath staged_path(const std::filesystem::path& database_path, const Uuid& item,
                       std::string_view extension, std::string_view folder_name) {
  auto folder = outbox_media_dir(database_path, folder_name);
  if (!folder) return folder;
  // The item's id names the file, so staging the same item with the same extension again replaces
  // the earlier copy.
  return *folder / fmt::format("{}.{}", item.to_string(), extension);
}

// Writes all of `bytes` to `path`, creating or truncating it.
std::error_code write_whole(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) return last_os_error();
  std::error_code error;
  // A write may take only part of the bytes: of 10, 4 written leave a span of 6 for the next
  // round. An interrupted call is repeated with the same span, and empty input leaves an empty
  // file.
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = last_os_error();
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (::close(descriptor) != 0 && !error) error = last_os_error();
  return error;
}

}  // namespace

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

StagedPath outbox_media_dir(const std::filesystem::path& database_path,
                            std::string_view folder_name) {
  const std::filesystem::path parent = database_path.parent_path();
  // A bare file name such as "queue.db" has no parent folder and is refused, not placed in the
  // current folder.
  if (parent.empty()) return std::unexpected(std::string("Не удалось определить папку очереди"));
  const std::filesystem::path folder = parent / folder_name;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(failure("Папка очереди: ", error));
  return folder;
}

StagedPath stage_attachment_copy(const std::filesystem::path& database_path, const Uuid& item,
                                 const std::filesystem::path& source, std::string_view extension,
                                 std::string_view folder_name,
                                 const BeforeStagingCopy& before_copy) {
  auto target = staged_path(database_path, item, extension, folder_name);
  if (!target) return target;
  std::error_code error;
  // The size is taken before the hook and the copy, so a source that changes length in between is
  // noticed below: 100 bytes measured and 120 copied are refused and the copy removed. A source
  // that cannot be measured ends here, with the target untouched.
  const std::uintmax_t source_size = std::filesystem::file_size(source, error);
  if (error) return std::unexpected(failure("Исходный файл: ", error));
  if (before_copy) before_copy();
  std::filesystem::copy_file(source, *target, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    remove_quietly(*target);
    return std::unexpected(failure("Копия для офлайн-очереди: ", error));
  }
  const std::uintmax_t copied = std::filesystem::file_size(*target, error);
  if (error || copied != source_size) {
    remove_quietly(*target);
    return std::unexpected(std::string("Копия файла в очереди неполная"));
  }
  if (const auto flushed = flush_to_disk(*target)) {
    remove_quietly(*target);
    return std::unexpected(failure("Фиксация файла очереди: ", flushed));
  }
  return target;
}

StagedPath stage_voice_note(const std::filesystem::path& database_path, const Uuid& item,
                            std::span<const std::uint8_t> bytes, std::string_view extension,
                            std::string_view folder_name) {
  auto target = staged_path(database_path, item, extension, folder_name);
  if (!target) return target;
  // No size comparison follows, as in stage_attachment_copy: write_whole reports success only
  // after write has accepted all the bytes.
  if (const auto written = write_whole(*target, bytes)) {
    remove_quietly(*target);
    return std::unexpected(failure("Запись в офлайн-очередь: ", written));
  }
  if (const auto flushed = flush_to_disk(*target)) {
    remove_quietly(*target);
    return std::unexpected(failure("Фиксация голосового: ", flushed));
  }
  return target;
}

}  // namespace zb::backend
