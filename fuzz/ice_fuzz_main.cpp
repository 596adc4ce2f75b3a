// Fuzz entry for the ICE library's readers: candidate attributes, server URLs, STUN messages,
// what a TURN server sends over a stream or as datagrams, and multicast DNS messages.

#include "file_driver.hpp"
#include "ice_input.hpp"
#include "mdns_input.hpp"
#include "turn_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(argc, argv, [](const std::uint8_t* data, std::size_t size) {
    if (auto violation = zb::fuzz::check_ice_input(data, size)) return violation;
    if (auto violation = zb::fuzz::check_turn_input(data, size)) return violation;
    return zb::fuzz::check_mdns_input(data, size);
  });
}
