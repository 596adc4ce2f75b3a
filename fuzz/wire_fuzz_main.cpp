// Fuzz entry for the wire readers: every record the wire tool knows, with the write-then-read
// property, for each input file.

#include "file_driver.hpp"
#include "wire_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, zb::fuzz::check_wire_input);
}
