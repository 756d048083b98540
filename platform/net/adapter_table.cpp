/*
 * Builds the adapter list by joining two sources. getifaddrs gives names, addresses, netmasks and
 * hardware addresses; a netlink dump gives the address flags that it lacks. The two are matched on
 * interface index plus address bytes, and the flags and hardware address then decide each
 * address's suffix origin. If netlink gives nothing, the list is still returned, with no address
 * marked temporary or deprecated.
 */
#include "platform/net/adapter_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::netplatform {
namespace {

using AddressKey = std::pair<unsigned, std::array<unsigned char, 16>>;

// Shorter addresses are padded with zeros, so an IPv4 key has 4 address bytes and 12 zeros. The
// dump and the lookup both build keys here and therefore compare equal.
AddressKey keyOf(unsigned index, const void* bytes, size_t size) {
    AddressKey key{index, {}};
    std::memcpy(key.second.data(), bytes, std::min<size_t>(size, 16));
    return key;
}

// Points into the given sockaddr, so the result lives no longer than it does. Any family but
// AF_INET is read as IPv6; callers must pass one of the two.
const void* addressBytes(const sockaddr* address, size_t& size) {
    if (address->sa_family == AF_INET) {
        size = 4;
        return &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    }
    size = 16;
    return &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
}

// The address flags netlink reports (IFA_F_TEMPORARY, IFA_F_DEPRECATED, ...) by
// interface and address. An empty map when netlink does not answer; each receive
// waits at most one second.
std::map<AddressKey, uint32_t> addressFlags(int family) {
    std::map<AddressKey, uint32_t> flags;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return flags;
    }
    // Without a timeout, a missing reply would block the caller in recv for good.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.ifa_family = static_cast<unsigned char>(family);
    if (::send(fd, &request, sizeof(request), 0) < 0) {
        ::close(fd);
        return flags;
    }
    // Aligned because message headers are read in place, and per thread so that concurrent calls
    // do not share it and 32 KB stay off the stack.
    alignas(nlmsghdr) static thread_local char buffer[32768];
    // A dump can span several receives, so reading goes on until the end message, an error or a
    // failed receive. Flags gathered before a failure are kept.
    for (bool done = false; !done;) {
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, got);
             message = NLMSG_NEXT(message, got)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (message->nlmsg_type != RTM_NEWADDR) {
                continue;
            }
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
            // The header field holds only the low 8 flag bits. An IFA_FLAGS attribute, when
            // present, carries all 32 and replaces it.
            uint32_t value = info->ifa_flags;
            const void* bytes = nullptr;
            int length = static_cast<int>(IFA_PAYLOAD(message));
            for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == IFA_ADDRESS || attribute->rta_type == IFA_LOCAL) {
                    bytes = RTA_DATA(attribute);
                } else if (attribute->rta_type == IFA_FLAGS &&
                           RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                    std::memcpy(&value, RTA_DATA(attribute), sizeof(value));
                }
            }
            // A message without an address attribute has nothing to be looked up by and is
            // dropped.
            if (bytes != nullptr) {
                flags[keyOf(info->ifa_index, bytes, family == AF_INET ? 4 : 16)] = value;
            }
        }
    }
    ::close(fd);
    return flags;
}

uint32_t prefixLength(const sockaddr* netmask) {
    if (netmask == nullptr) {
        return 0;
    }
    size_t size = 0;
    const auto* bytes = static_cast<const unsigned char*>(addressBytes(netmask, size));
    uint32_t bits = 0;
    for (size_t i = 0; i < size; ++i) {
        bits += static_cast<uint32_t>(std::popcount(bytes[i]));
    }
    return bits;
}

// True when the low 64 bits are the modified EUI-64 of the 6-byte hardware address.
bool fromHardwareAddress(const in6_addr& address, const std::vector<unsigned char>& mac) {
    if (mac.size() != 6) {
        return false;
    }
    // The identifier flips bit 0x02 of the first byte and puts ff fe in the middle: 00 11 22 33 44
    // 55 becomes 02 11 22 ff fe 33 44 55.
    const unsigned char eui[8] = {static_cast<unsigned char>(mac[0] ^ 0x02),
                                  mac[1],
                                  mac[2],
                                  0xff,
                                  0xfe,
                                  mac[3],
                                  mac[4],
                                  mac[5]};
    return std::memcmp(address.s6_addr + 8, eui, 8) == 0;
}

}  // namespace

bool SystemAdapterSource::listAdapters(int nativeFamily, std::vector<Adapter>& adapters) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    // Frees the list on return; the entries used below point into it until then.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    const std::map<AddressKey, uint32_t> flags = addressFlags(nativeFamily);
    std::map<std::string, std::vector<unsigned char>> hardware;
    // Hardware addresses arrive as entries of their own, so they are collected in a first pass and
    // are complete whichever order the list has.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            hardware[entry->ifa_name].assign(link->sll_addr, link->sll_addr + link->sll_halen);
        }
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != nativeFamily) {
            continue;
        }
        // getifaddrs has one entry per address, so an interface with three addresses appears three
        // times and is merged by name. Adapters already in the caller's vector are matched too, as
        // it is not cleared.
        auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                    [&](const Adapter& a) { return a.name == entry->ifa_name; });
        if (adapter == adapters.end()) {
            Adapter fresh;
            fresh.name = entry->ifa_name;
            // Up means both enabled and running; an enabled interface without the running flag
            // counts as down.
            fresh.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
            fresh.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            adapters.push_back(std::move(fresh));
            // push_back may move the elements, so the iterator is taken afresh.
            adapter = adapters.end() - 1;
        }
        AdapterAddress address;
        address.length = nativeFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&address.address, entry->ifa_addr, address.length);
        address.prefixLength = prefixLength(entry->ifa_netmask);
        size_t size = 0;
        const void* bytes = addressBytes(entry->ifa_addr, size);
        const auto found = flags.find(keyOf(::if_nametoindex(entry->ifa_name), bytes, size));
        // An address the dump did not report is treated as having no flags.
        const uint32_t addressFlags = found == flags.end() ? 0 : found->second;
        address.deprecated = (addressFlags & IFA_F_DEPRECATED) != 0;
        // The temporary flag is tested first and wins over a hardware-address match. An interface
        // with no link entry gets an empty hardware address here, which fails the 6-byte check and
        // leaves the origin as Other.
        if (addressFlags & IFA_F_TEMPORARY) {
            address.suffixOrigin = SuffixOrigin::Random;
        } else if (nativeFamily == AF_INET6 &&
                   fromHardwareAddress(*static_cast<const in6_addr*>(bytes),
                                       hardware[entry->ifa_name])) {
            address.suffixOrigin = SuffixOrigin::LinkLayer;
        }
        adapter->addresses.push_back(address);
    }
    return true;
}

}  // namespace quorvel::netplatform
