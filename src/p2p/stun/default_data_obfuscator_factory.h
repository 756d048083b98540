#pragma once

#include <memory>

#include "foundation/base/random_source.h"
#include "p2p/stun/data_obfuscator.h"

namespace quorvel {

// Offers no obfuscation: only the pass-through obfuscator (type 0) is made, and no
// type is advertised. The random source is kept for obfuscators that would need it.
class DefaultDataObfuscatorFactory : public DataObfuscatorFactory {
public:
    explicit DefaultDataObfuscatorFactory(std::shared_ptr<RandomSource> randomSource);

    void supportedTypes(std::vector<int>& types) override;
    std::shared_ptr<DataObfuscator> create(int type) override;

private:
    std::shared_ptr<RandomSource> randomSource_;
};

}  // namespace quorvel
