#pragma once

#include "p2p/stun/data_obfuscator.h"

namespace quorvel {

// Pass-through: the datagram on the wire is exactly the payload.
class NullDataObfuscator : public DataObfuscator {
public:
    size_t headerSize() override { return 0; }
    void obfuscate(MutableBuffer payload, MutableBuffer& header) override { header.size = 0; }
    void deobfuscate(MutableBuffer& received) override {}
};

}  // namespace quorvel
