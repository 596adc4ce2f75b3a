// Fuzz entry for the media layer's session-description reader and offer/answer rules.

#include "file_driver.hpp"
#include "webrtc_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, zb::fuzz::check_webrtc_input);
}
