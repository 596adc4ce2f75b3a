// Fuzz entry for the device-trust binary readers and the manual link code parser.

#include "file_driver.hpp"
#include "trust_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(
      argc, argv, [](const std::uint8_t* data, std::size_t size) -> std::optional<std::string> {
        if (auto violation = zb::fuzz::check_trust_input(data, size)) return violation;
        return zb::fuzz::check_link_code_input(data, size);
      });
}
