#pragma once

// The test program's environment as a QML test reads it.

#include <QtCore/QObject>
#include <QtCore/QString>

namespace zb::test {

class ProcessEnvironment : public QObject {
  Q_OBJECT
  // How many times longer this build lets a test take (ZB_TEST_TIME_SCALE: 3 under
  // AddressSanitizer, which instruments our code and its allocations, else 1). A test's time
  // budget is multiplied by it.
  Q_PROPERTY(int slowdown READ slowdown CONSTANT)

 public:
  using QObject::QObject;

  static constexpr int slowdown() { return ZB_TEST_TIME_SCALE; }

  // The variable's value, or "" when it is unset.
  Q_INVOKABLE QString value(const QString& name) const;
  // The permission bits of a folder (0700 is 448), or -1 when it does not exist.
  Q_INVOKABLE int folder_mode(const QString& path) const;
  // Sets the variable for the rest of the program (an empty value unsets it).
  Q_INVOKABLE void set_value(const QString& name, const QString& value) const;
  // A new empty folder, with its parents; false when it cannot be made.
  Q_INVOKABLE bool make_folder(const QString& path) const;
};

}  // namespace zb::test
