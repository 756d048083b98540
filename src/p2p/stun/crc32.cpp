/*
 * Computes a CRC-32 in one call with Boost; empty input gives 0.
 */
#include "p2p/stun/crc32.h"

#include <boost/crc.hpp>

namespace quorvel::stun {

uint32_t crc32(const uint8_t* data, size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

}  // namespace quorvel::stun
