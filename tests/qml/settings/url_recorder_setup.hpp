#pragma once

// The set-up of the tests that open addresses (the settings, the message list): the common
// set-up, and the desktop's handlers for web and mail addresses replaced by `urlRecorder`, which
// keeps every address it is asked to open in its encoded form, the bytes a handler receives.

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include "support/qml_test_setup.hpp"

namespace zb::test {

class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  // The addresses asked for so far, oldest first.
  Q_INVOKABLE QStringList opened() const { return opened_; }
  Q_INVOKABLE void clear() { opened_.clear(); }

 public Q_SLOTS:
  void open(const QUrl& url) { opened_.append(QString::fromLatin1(url.toEncoded())); }

 private:
  QStringList opened_;
};

class UrlRecorderTestSetup : public QmlTestSetup {
  Q_OBJECT

 public:
  ~UrlRecorderTestSetup() override;

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  UrlRecorder recorder_;
};

}  // namespace zb::test
