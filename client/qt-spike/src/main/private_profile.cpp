/*
 * Tightens the profile from the outside in: the data folder first, then the database files, the
 * single named files and the entries of the subfolders, stopping at the first failure. Nothing is
 * undone then, so entries handled earlier keep their new modes. When the start is refused,
 * database_is_own decides whether the stored language may be read, and
 * private_profile_refused_text words the error in that language. The program runs this before it
 * takes the profile's lock, so the lock file may still be absent.
 */
#include "main/private_profile.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "backend/runtime/data_folder.hpp"
#include "main/profile_lock.hpp"
#include "zb/base/private_files.hpp"

namespace zb::program {
namespace {

// The files SQLite keeps beside a database, by the suffix of their names.
constexpr std::array<std::string_view, 4> kDatabaseFiles = {"", "-wal", "-shm", "-journal"};
// The folders whose every entry is private too.
constexpr std::array<std::string_view, 3> kPrivateFolders = {"logs", "media-cache", "outbox-media"};
constexpr std::array<std::string_view, 3> kPrivateFiles = {"startup.log", "qt.log",
                                                           kProfileLockFileName};

// The suffix is joined to the file name as text, because the path operator / would make "-wal" a
// separate entry inside a folder.
std::filesystem::path database_file(const std::filesystem::path& folder, std::string_view suffix) {
  return folder / (std::string(backend::kDatabaseFileName) + std::string(suffix));
}

// The folder and every entry directly in it (the program makes no deeper ones).
Status make_folder_private(const std::filesystem::path& folder) {
  // The folder itself comes first: if it is refused, none of its entries is touched.
  if (auto made = make_private_if_present(folder); !made) return made;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return {};  // absent, or not a folder, which make_private_if_present refused
  for (const auto& entry : entries) {
    if (auto made = make_private_if_present(entry.path()); !made) return made;
  }
  return {};
}

}  // namespace

Status make_profile_private(const std::filesystem::path& folder) {
  if (auto made = create_private_folder(folder); !made) return made;
  for (const std::string_view suffix : kDatabaseFiles) {
    if (auto made = make_private_if_present(database_file(folder, suffix)); !made) return made;
  }
  for (const std::string_view name : kPrivateFiles) {
    if (auto made = make_private_if_present(folder / name); !made) return made;
  }
  for (const std::string_view name : kPrivateFolders) {
    if (auto made = make_folder_private(folder / name); !made) return made;
  }
  return {};
}

bool database_is_own(const std::filesystem::path& folder) {
  for (const std::string_view suffix : kDatabaseFiles) {
    struct stat status {};
    const auto path = database_file(folder, suffix);
    // A symbolic link is judged by its own owner, not its target's. An absent file makes lstat
    // fail and does not count against the user.
    if (::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid()) return false;
  }
  return true;
}

std::string private_profile_refused_text(const Error& error, std::string_view language) {
  const bool english = language == "en";
  const auto& code = error.code();
  const std::string& path = error.outermost_phrase();
  // The code is optional, so it is tested before it is read; the kind is compared together with
  // its domain because the number alone could belong to another domain.
  if (code && code->domain == kPrivateFileDomain && code->kind == kPrivateFileOwnedByAnotherUser) {
    return english ? fmt::format(
                         "Zembrik did not start: \u201c{}\u201d belongs to another user, so "
                         "the profile is not used. Give it back to your user or remove it, "
                         "then start Zembrik again.",
                         path)
                   : fmt::format(
                         "Zembrik не запущен: «{}» принадлежит другому пользователю, "
                         "поэтому профиль не используется. Верните его своему пользователю "
                         "или удалите, затем запустите Zembrik снова.",
                         path);
  }
  // The cause goes into the message untranslated, in both languages.
  const std::string& reason = error.cause();
  return english ? fmt::format(
                       "Zembrik did not start: \u201c{}\u201d cannot be made private to "
                       "your user ({}).",
                       path, reason)
                 : fmt::format(
                       "Zembrik не запущен: «{}» не удаётся закрыть от других "
                       "пользователей ({}).",
                       path, reason);
}

}  // namespace zb::program
