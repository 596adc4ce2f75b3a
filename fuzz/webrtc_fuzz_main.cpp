// Fuzz entry for the media layer: each input is read as the peer's session description and,
// as datagrams, by the secure transport and the RTP and RTCP parsers.

#include "dtls_input.hpp"
#include "file_driver.hpp"
#include "rtp_input.hpp"
#include "webrtc_input.hpp"

int main(int argc, char** argv) {
  return zb::fuzz::run_fuzz_inputs(
      argc, argv, [](const std::uint8_t* data, std::size_t size) -> std::optional<std::string> {
        if (auto violation = zb::fuzz::check_webrtc_input(data, size)) return violation;
        if (auto violation = zb::fuzz::check_dtls_input(data, size)) return violation;
        return zb::fuzz::check_rtp_input(data, size);
      });
}
