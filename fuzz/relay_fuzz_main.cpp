// Fuzz entry for the readers of the link relay's replies and of the link handshake's messages.

#include "file_driver.hpp"
#include "relay_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, zb::fuzz::check_relay_input);
}
