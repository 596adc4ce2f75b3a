#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zb::fuzz {

// Feeds one input to the call's secure transport as the datagrams of a peer. The first byte
// picks the roles (bit 0 set: the endpoint is the DTLS client; bit 1 set: SRTP uses AES-CM
// rather than GCM); then each datagram is two bytes of big-endian length and that many bytes,
// a shorter tail being the last datagram. The datagrams go through the demultiplexer, which
// hands records to a DTLS endpoint pinned to a certificate no input holds the key of and SRTP
// and SRTCP to a session with secret keys. Checks that every datagram is routed or counted,
// that the handshake ends and yields no SRTP secrets, and that no SRTP packet opens. Returns
// a description of the first violation.
std::optional<std::string> check_dtls_input(const std::uint8_t* data, std::size_t size);

// The input that carries `datagrams` with the roles byte `flags`.
std::string encode_dtls_input(std::uint8_t flags,
                              const std::vector<std::vector<std::uint8_t>>& datagrams);

}  // namespace zb::fuzz
