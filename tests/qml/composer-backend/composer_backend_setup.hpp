#pragma once

// The set-up of the composer's tests over the real backend: the fixture's devserver and data
// folders, and the audio devices on WAV files, exposed to QML as `audio`: a microphone that
// speaks a note of a chosen length and a speaker that tells which interface sounds it played.

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <atomic>
#include <memory>

#include "platform/wav_file_audio.hpp"
#include "support/fixture_test_setup.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

class WavAudioProbe : public QObject {
  Q_OBJECT

 public:
  WavAudioProbe();
  std::shared_ptr<platform::testing::WavFileAudio> host() const { return host_; }

  // The microphone gives `duration_ms` of a tone at once, then holds still until the recording
  // is finished or cancelled.
  Q_INVOKABLE void speak(int duration_ms);
  // Whether the recording has taken every sample of the note spoken last.
  Q_INVOKABLE bool spoken() const { return *spoken_; }
  // The kind of every sound played since the last clear(), in the order they ended; a sound
  // that is no interface sound (a voice note) is "other".
  Q_INVOKABLE QStringList played() const;
  Q_INVOKABLE void clear();

 private:
  std::shared_ptr<platform::testing::WavFileAudio> host_;
  TempDir speaker_;
  std::size_t cleared_ = 0;
  std::shared_ptr<std::atomic<bool>> spoken_ = std::make_shared<std::atomic<bool>>(false);
};

class ComposerBackendSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  WavAudioProbe audio_;
};

}  // namespace zb::test
