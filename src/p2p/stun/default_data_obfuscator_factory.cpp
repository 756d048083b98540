#include "p2p/stun/default_data_obfuscator_factory.h"

#include <stdexcept>

#include "p2p/stun/null_data_obfuscator.h"

namespace quorvel {

DefaultDataObfuscatorFactory::DefaultDataObfuscatorFactory(
    std::shared_ptr<RandomSource> randomSource)
    : randomSource_(std::move(randomSource)) {}

void DefaultDataObfuscatorFactory::supportedTypes(std::vector<int>& types) {
    // Whatever the caller had in the list is dropped; create still accepts kNone, though it is not
    // listed.
    types.clear();
}

std::shared_ptr<DataObfuscator> DefaultDataObfuscatorFactory::create(int type) {
    if (type != obfuscation::kNone) {
        throw std::invalid_argument("Invalid obfuscator type");
    }
    return std::make_shared<NullDataObfuscator>();
}

}  // namespace quorvel
