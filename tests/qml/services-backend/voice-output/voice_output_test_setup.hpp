#pragma once

// The set-up of the voice output test: a sound server of the program's own, whose null sink is
// the default output, started before the window's player looks for one; then the real backend
// on the devserver as the other backend tests have it.

#include <memory>

#include "platform/private_pulse_audio.hpp"
#include "support/fixture_test_setup.hpp"

namespace zb::test {

class VoiceOutputTestSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();

 private:
  std::unique_ptr<platform::testing::PrivatePulseAudio> sound_server_;
};

}  // namespace zb::test
