/*
 * Fills a transaction ID by copying its bytes, after a size check that keeps the copy inside the
 * fixed array.
 */
#include "p2p/stun/transaction_id.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::stun {

TransactionId::TransactionId(const uint8_t* bytes, size_t size) {
    if (size != kSize) {
        throw std::logic_error("Transaction ID is wrong size");
    }
    std::copy(bytes, bytes + size, bytes_.begin());
}

}  // namespace quorvel::stun
