// Fuzz entry for the message-text functions: the Markdown renderer, the link check and the
// repair of misdecoded Cyrillic.

#include "file_driver.hpp"
#include "text_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, zb::fuzz::check_text_input);
}
