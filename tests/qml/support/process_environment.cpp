/*
 * Gives QML tests direct access to this process's environment variables and to folders on disk,
 * keeping no state of its own.
 */
#include "support/process_environment.hpp"

#include <sys/stat.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace zb::test {

QString ProcessEnvironment::value(const QString& name) const {
  return qEnvironmentVariable(name.toLocal8Bit().constData());
}

int ProcessEnvironment::folder_mode(const QString& path) const {
  struct stat status {};
  // A path that exists but is no folder also gives -1.
  if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return -1;
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040700 becomes
  // 0700.
  return static_cast<int>(status.st_mode & 07777);
}

void ProcessEnvironment::set_value(const QString& name, const QString& value) const {
  const QByteArray key = name.toLocal8Bit();
  if (value.isEmpty()) {
    qunsetenv(key.constData());
  } else {
    qputenv(key.constData(), value.toLocal8Bit());
  }
}

bool ProcessEnvironment::make_folder(const QString& path) const {
  return QDir().mkpath(path);
}

}  // namespace zb::test
