#include "main/profile_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QString>
#include <cerrno>

#include "zb/base/private_files.hpp"

namespace zb::program {
namespace {

// Removes the lock file at `path` when no process holds its native lock: QLockFile keeps an
// flock lock on the file it made for as long as it holds it, on every machine that shares the
// file, so a free native lock means the holder is gone whatever the file's text says (another
// machine's name, a process that cannot be checked). The file is removed while this process
// holds that lock, and only when `path` still names the file that was tested. True when it was
// removed.
bool remove_unheld_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat tested {};
    struct stat named {};
    removed = ::fstat(fd, &tested) == 0 && ::lstat(path.c_str(), &named) == 0 &&
              tested.st_dev == named.st_dev && tested.st_ino == named.st_ino &&
              ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

Result<std::unique_ptr<QLockFile>> lock_profile(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kProfileLockFileName;
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(path.string()));
  // Held for the whole run, so its age says nothing: only a holder that is gone makes it stale.
  lock->setStaleLockTime(0);
  bool locked = lock->tryLock(0);
  if (!locked && lock->error() == QLockFile::LockFailedError && remove_unheld_lock(path)) {
    locked = lock->tryLock(0);
  }
  if (locked) {
    // QLockFile makes the file with the process's usual mode.
    (void)make_private_if_present(path);
    return lock;
  }
  if (lock->error() == QLockFile::LockFailedError) {
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
    return std::unexpected(Error("profile in use by process " + std::to_string(pid))
                               .set_code({kProfileLockDomain, kProfileInUse, pid}));
  }
  const char* reason =
      lock->error() == QLockFile::PermissionError ? "permission denied" : "unknown error";
  return fail("lock profile " + path.string() + ": " + reason);
}

std::string profile_in_use_text(std::string_view language, const std::filesystem::path& lock) {
  if (language == "en") {
    return fmt::format(
        "Zembrik is already running with this profile. Use its open window, or quit it before "
        "starting Zembrik again. If no Zembrik program is running, the lock file \u201c{}\u201d "
        "may be removed.",
        lock.string());
  }
  return fmt::format(
      "Zembrik уже запущен с этим профилем. Откройте его окно или закройте его, прежде чем "
      "запускать Zembrik снова. Если ни одна программа Zembrik не запущена, файл блокировки "
      "«{}» можно удалить.",
      lock.string());
}

}  // namespace zb::program
