#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "foundation/base/buffer_regions.h"

namespace quorvel {

// Obfuscation types as the two ends name them in signalling.
namespace obfuscation {
constexpr int kNone = 0;
constexpr int kPad32 = 1;
}  // namespace obfuscation

// Transforms the application datagrams of one ICE session on their way out and
// undoes it on the way in. Reactor thread only.
class DataObfuscator {
public:
    virtual ~DataObfuscator() = default;
    // Header bytes the obfuscator needs in front of each payload.
    virtual size_t headerSize() = 0;
    // May change the payload in place; writes its header into `header` and sets
    // its size to the bytes used.
    virtual void obfuscate(MutableBuffer payload, MutableBuffer& header) = 0;
    // May change the bytes in place; narrows `received` to the payload.
    virtual void deobfuscate(MutableBuffer& received) = 0;
};

// Makes the obfuscator of an agreed type.
class DataObfuscatorFactory {
public:
    virtual ~DataObfuscatorFactory() = default;
    // Replaces the contents of `types` with the types this side offers.
    virtual void supportedTypes(std::vector<int>& types) = 0;
    // Throws std::invalid_argument "Invalid obfuscator type" for a type it cannot make.
    virtual std::shared_ptr<DataObfuscator> create(int type) = 0;
};

}  // namespace quorvel
