#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

// The machine's network adapters and their unicast addresses, as the engine's
// local network information needs them. The system source reads getifaddrs and,
// for what that leaves out (temporary and deprecated addresses), a netlink address
// dump; tests hand in tables of their own.
namespace quorvel::netplatform {

enum class SuffixOrigin { Other, LinkLayer, Random };

struct AdapterAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    uint32_t prefixLength = 0;
    // Random: a temporary (privacy) address; LinkLayer: an IPv6 interface
    // identifier made from the adapter's hardware address.
    SuffixOrigin suffixOrigin = SuffixOrigin::Other;
    bool deprecated = false;
};

struct Adapter {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<AdapterAddress> addresses;
};

class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    // The adapters with unicast addresses of `nativeFamily` (AF_INET or AF_INET6),
    // in the system's order; false when the system cannot be asked.
    virtual bool listAdapters(int nativeFamily, std::vector<Adapter>& adapters) = 0;
};

class SystemAdapterSource : public AdapterSource {
public:
    bool listAdapters(int nativeFamily, std::vector<Adapter>& adapters) override;
};

}  // namespace quorvel::netplatform
