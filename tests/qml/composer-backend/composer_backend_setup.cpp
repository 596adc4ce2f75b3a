/*
 * Replaces the backend's audio with a double that works on WAV data, so QML tests can speak into
 * the microphone and see which interface sounds were played. ComposerBackendSetup puts the probe's
 * host into the backend environment and offers the probe to QML as `audio`. speak() prepares the
 * input, while played() and clear() read the host's growing list of sounds.
 */
#include "composer-backend/composer_backend_setup.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <cmath>
#include <string_view>
#include <vector>

#include "backend/media/ui_sounds.hpp"
#include "backend/media/wav.hpp"
#include "bridge/backend_environment.hpp"
#include "support/quick_test_setup.hpp"

namespace zb::test {
namespace {

constexpr platform::AudioFormat kMicrophoneFormat{8000, 1};
constexpr std::string_view kSoundKinds[] = {"message_in", "message_out", "call_ring", "call_end",
                                            "error"};

}  // namespace

WavAudioProbe::WavAudioProbe() : host_(std::make_shared<platform::testing::WavFileAudio>()) {
  host_->set_speaker(speaker_.path());
}

void WavAudioProbe::speak(int duration_ms) {
  // At 8000 samples a second, 500 ms give 4000 frames. The multiplication comes first, so
  // durations below a second are not rounded to zero.
  const auto frames = static_cast<std::size_t>(duration_ms) * kMicrophoneFormat.sample_rate / 1000;
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = 0.4F * static_cast<float>(std::sin(static_cast<double>(i) * 0.3));
  }
  platform::testing::WavMicrophone microphone;
  microphone.wav = platform::testing::encode_pcm16_wav(kMicrophoneFormat, samples);
  microphone.at_end = platform::testing::WavMicrophone::AtEnd::stall;
  spoken_->store(false);
  // The callback holds its own copy of the spoken_ pointer and not `this`. The flag is cleared
  // before the new microphone is set, so it speaks for the latest input.
  microphone.on_exhausted = [spoken = spoken_] { spoken->store(true); };
  host_->set_microphone(std::move(microphone));
}

// Sounds are told apart by their length, as every clip has its own.
QStringList WavAudioProbe::played() const {
  const auto sounds = host_->played();
  QStringList kinds;
  for (std::size_t i = cleared_; i < sounds.size(); ++i) {
    QString kind = QStringLiteral("other");
    for (const std::string_view candidate : kSoundKinds) {
      const auto clip = media::decode_wav(*media::ui_sound_clip(candidate));
      if (clip && clip->samples.size() == sounds[i].samples.size()) {
        kind = QString::fromLatin1(candidate.data(), static_cast<qsizetype>(candidate.size()));
      }
    }
    kinds.push_back(kind);
  }
  return kinds;
}

// The host's list is not emptied; played() just starts behind the sounds counted here. With three
// sounds so far, the next one reported is at index 3.
void WavAudioProbe::clear() { cleared_ = host_->played().size(); }

void ComposerBackendSetup::applicationAvailable() {
  // The fixture has to run first, since the environment copied below is the one it leaves in
  // place.
  FixtureTestSetup::applicationAvailable();
  bridge::BackendEnvironment environment = bridge::backend_environment();
  environment.audio = audio_.host();
  bridge::install_backend_environment(std::move(environment));
}

void ComposerBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  engine->rootContext()->setContextProperty(QStringLiteral("audio"), &audio_);
}

// The run of the interface test programs set up by ComposerBackendSetup.
template int run_quick_tests_with<ComposerBackendSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
