/*
 * Computes two 32-bit checksums with Boost.CRC, each in a single pass that keeps no state between
 * calls.
 */
#include "util/crc.hpp"

#include <boost/crc.hpp>

namespace zb::ice {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
  // Empty input gives 0, as the initial value and the final XOR cancel out.
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

}  // namespace zb::ice
