#pragma once

#include <string>

#include "foundation/net/socket_address.h"

namespace quorvel {

// The numeric text of the address last asked for, kept until another address
// comes: the requests a relay handles come from few peers to one local address,
// and formatting the same bytes again for every request costs more than the rest
// of a small header rewrite. Ports do not matter to the text. Not thread-safe.
class AddressTextCache {
public:
    const std::string& textOf(const SocketAddress& address) {
        if (!filled_ || !address.sameAddress(address_)) {
            address_ = address;
            text_ = address.addressString();
            filled_ = true;
        }
        return text_;
    }

private:
    bool filled_ = false;
    SocketAddress address_;
    std::string text_;
};

}  // namespace quorvel
