#include "main/profile_lock.hpp"

#include <QtCore/QString>

namespace zb::program {

Result<std::unique_ptr<QLockFile>> lock_profile(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kProfileLockFileName;
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(path.string()));
  // Held for the whole run, so its age says nothing: only a holder that is gone makes it stale.
  lock->setStaleLockTime(0);
  if (lock->tryLock(0)) return lock;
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

std::string profile_in_use_text(std::string_view language) {
  if (language == "en") {
    return "Zembrik is already running with this profile. Use its open window, or quit it "
           "before starting Zembrik again.";
  }
  return "Zembrik уже запущен с этим профилем. Откройте его окно или закройте его, прежде чем "
         "запускать Zembrik снова.";
}

}  // namespace zb::program
