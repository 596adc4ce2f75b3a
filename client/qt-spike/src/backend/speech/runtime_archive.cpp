/*
 * Walks a ZIP held in memory through libzip and writes the wanted entries straight into one
 * folder. unpack_runtime_archive drives it: for each entry it checks the metadata, opens the data,
 * asks runtime_entry_name for a target name, then copies the data out in 64 KiB pieces. The first
 * failure ends the walk with a fixed text. The closers release the libzip handles and the
 * descriptor on each return path, entries before the archive they belong to.
 */
#include "backend/speech/runtime_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include "zb/base/utf8.hpp"

namespace zb::backend {
namespace {

// Folds only A to Z, so the result does not depend on the locale; texts of different length are
// unequal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// "libx.so" and "libx.so.1.2" pass; "x.so" and "libx.so1" do not.
bool is_shared_library(std::string_view name) {
  return name.starts_with("lib") && name.size() > 3 &&
         (name.ends_with(".so") || name.find(".so.") != std::string_view::npos);
}

// The archive is only read, so it is discarded rather than closed with a commit; this also
// releases the source it took over.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

struct FileCloser {
  int descriptor;
  ~FileCloser() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

// A write may take fewer bytes than asked, so the rest is offered again; a call broken by a signal
// is repeated.
bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// Both separators count on every platform: "bin/Whisper-CLI" gives "whisper-cli" and
// "bin\libx.so.1" gives "libx.so.1". A folder entry such as "bin/" leaves an empty name and is
// skipped.
std::optional<std::string> runtime_entry_name(std::string_view entry) {
  const std::size_t separator = entry.find_last_of("/\\");
  const std::string name =
      decode_utf8_lossy(separator == std::string_view::npos ? entry : entry.substr(separator + 1));
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (equals_ignoring_ascii_case(name, kRecognizerProgram)) return std::string(kRecognizerProgram);
  if (is_shared_library(name)) return name;
  return std::nullopt;
}

std::expected<void, std::string_view> unpack_runtime_archive(std::span<const std::uint8_t> archive,
                                                             const std::filesystem::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip neither copies nor frees them, so `archive`
  // must stay alive until `zip` is gone.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return std::unexpected(kRuntimeArchiveCorrupt);
  zip_error_init(&error);
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!zip) {
    // Only a successful open hands the source to the archive; after a failed one it still has to
    // be freed here.
    zip_source_free(source);
    return std::unexpected(kRuntimeArchiveCorrupt);
  }

  std::error_code ignored;
  std::uint64_t unpacked = 0;
  std::array<char, 64 * 1024> buffer;
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t index = 0; index < entries; ++index) {
    const auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A stat field means something only when its valid bit is set. This runs before the name is
    // looked at, so an encrypted or unusually compressed entry fails the whole archive even if it
    // would have been skipped.
    if (zip_stat_index(zip.get(), at, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
        (stat.valid & ZIP_STAT_COMP_METHOD) == 0 || (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) ||
        stat.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(kRuntimeEntryUnreadable);
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), at, 0));
    if (!entry) return std::unexpected(kRuntimeEntryUnreadable);
    const auto name = runtime_entry_name(stat.name);
    if (!name) continue;

    const bool program = *name == kRecognizerProgram;
    // Folders are dropped, so "a/libx.so" and "b/libx.so" share one target and the later entry
    // wins.
    const std::filesystem::path target = folder / *name;
    // Created afresh: a link or a file left at the name is replaced, never written through.
    std::filesystem::remove(target, ignored);
    const FileCloser file{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                 program ? 0755 : 0644)};
    if (file.descriptor < 0) return std::unexpected(kRuntimeFileNotCreated);
    // Reading goes on until zero comes back, because libzip compares the entry's checksum when it
    // reaches the end of the data.
    for (;;) {
      const zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (read < 0) return std::unexpected(kRuntimeEntryNotUnpacked);
      if (read == 0) break;
      // The count runs across all written entries, not per entry, and is checked before the write,
      // so bytes past the limit never reach the disk. Exactly 512 MiB still passes.
      unpacked += static_cast<std::uint64_t>(read);
      if (unpacked > kMaxUnpackedRuntimeBytes ||
          !write_all(file.descriptor, buffer.data(), static_cast<std::size_t>(read))) {
        return std::unexpected(kRuntimeEntryNotUnpacked);
      }
    }
    // The mode asked for at creation is narrowed by the umask; the program must be runnable.
    if (::fchmod(file.descriptor, program ? 0755 : 0644) != 0) {
      return std::unexpected(kRuntimeFileNotCreated);
    }
  }
  // An archive with only libraries, or with no entries, gets through the loop without an error and
  // is caught here.
  if (!std::filesystem::is_regular_file(folder / kRecognizerProgram, ignored)) {
    return std::unexpected(kRuntimeProgramMissing);
  }
  return {};
}

}  // namespace zb::backend
