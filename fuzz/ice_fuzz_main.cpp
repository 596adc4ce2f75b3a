// Fuzz entry for the ICE library's text readers: candidate attributes and server URLs.

#include "file_driver.hpp"
#include "ice_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, zb::fuzz::check_ice_input);
}
