#include "services-backend/voice-output/voice_output_test_setup.hpp"

#include "support/quick_test_setup.hpp"

namespace zb::test {

void VoiceOutputTestSetup::applicationAvailable() {
  // Without it the machine's own outputs, if any, serve; with none the test reports a skip.
  sound_server_ = std::make_unique<platform::testing::PrivatePulseAudio>();
  FixtureTestSetup::applicationAvailable();
}

// The run of the interface test programs set up by VoiceOutputTestSetup.
template int run_quick_tests_with<VoiceOutputTestSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
