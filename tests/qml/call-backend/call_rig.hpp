#pragma once

// The set-up of the call screens' tests on the real backend: the common fixture, with every
// call running on the bridge's scripted call tasks and engine and every interface sound going
// to a speaker double. Exposed to QML as `calls` beside `fixture`; calls that can fail return
// an error text, empty on success.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <memory>

#include "bridge/call_script.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/fixture_test_setup.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

class CallRig : public QObject {
  Q_OBJECT

 public:
  CallRig();
  ~CallRig() override;

  // Installs the scripted calls and the speaker on the environment the fixture installed.
  void install();

  // What the running session reports: its peer connection up.
  Q_INVOKABLE void connect_session(bool connected);
  // Ends the running session, with `error` ("" for a clean end).
  Q_INVOKABLE void finish_session(const QString& error);
  // A fresh script and a silent speaker, for the next test.
  Q_INVOKABLE void reset();
  // The content kinds the scripted tasks sent so far.
  Q_INVOKABLE QStringList sent_kinds() const;
  // The kinds of the interface sounds played to their end so far, in the order they ended;
  // "unknown" for a sound that is none of them.
  Q_INVOKABLE QStringList sounds() const;
  // A group conversation with two other devices in the data folder's store.
  Q_INVOKABLE QString seed_group(const QString& title) const;
  // The content of a call offer issued now in `conversation_id`, valid for a minute.
  Q_INVOKABLE QString live_offer(const QString& conversation_id) const;

 private:
  bridge::CallScript script_;
  std::shared_ptr<platform::testing::WavFileAudio> audio_;
  std::unique_ptr<TempDir> speaker_;
};

class CallBackendSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  CallRig rig_;
};

}  // namespace zb::test
