#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/net/socket_address.h"

namespace quorvel {

// One unicast address of one network adapter.
struct NetworkInterface {
    std::string name;
    SocketAddress address;  // port 0
    uint32_t prefixLength = 0;
    bool up = false;
    bool loopback = false;
    // An IPv6 address whose interface identifier comes from the hardware address.
    bool linkLayerSuffix = false;
    int32_t id = 0;
};

// The machine's unicast addresses. Called on the reactor thread only; calls must
// not overlap. Records are copies.
class LocalNetworkInfo {
public:
    virtual ~LocalNetworkInfo() = default;
    // Appends every IPv4 address, then every IPv6 one, adapter by adapter;
    // temporary and deprecated addresses are left out.
    virtual void localInterfaces(std::vector<NetworkInterface>& interfaces) = 0;
    // The first address of the first adapter of `family` that is not a loopback; a
    // default record when there is none or the system cannot be asked.
    virtual NetworkInterface interfaceFor(inet::AddressType family) = 0;
};

}  // namespace quorvel
