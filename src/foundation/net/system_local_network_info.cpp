/*
 * Turns the adapter source's per-family tables into flat interface records, one per address, so an
 * adapter with two kept addresses yields two records with the same name. Listing filters out
 * temporary and deprecated addresses, while the single-interface lookup takes the first address as
 * it comes. A family whose table cannot be read contributes nothing, and no error is reported.
 */
#include "foundation/net/system_local_network_info.h"

#include <algorithm>

#include "platform/net/socket_numbers.h"

namespace quorvel {
namespace {

NetworkInterface makeRecord(const netplatform::Adapter& adapter,
                            const netplatform::AdapterAddress& address) {
    NetworkInterface record;
    record.name = adapter.name;
    record.up = adapter.up;
    record.loopback = adapter.loopback;
    record.linkLayerSuffix = address.suffixOrigin == netplatform::SuffixOrigin::LinkLayer;
    record.address =
        SocketAddress(reinterpret_cast<const sockaddr*>(&address.address), address.length);
    record.prefixLength = address.prefixLength;
    return record;
}

}  // namespace

SystemLocalNetworkInfo::SystemLocalNetworkInfo()
    : SystemLocalNetworkInfo(std::make_shared<netplatform::SystemAdapterSource>()) {}

SystemLocalNetworkInfo::SystemLocalNetworkInfo(std::shared_ptr<netplatform::AdapterSource> source)
    : source_(std::move(source)) {}

void SystemLocalNetworkInfo::localInterfaces(std::vector<NetworkInterface>& interfaces) {
    for (const inet::AddressType family : {inet::IPv4, inet::IPv6}) {
        // A fresh vector per family keeps IPv4 adapters out of the IPv6 pass.
        std::vector<netplatform::Adapter> adapters;
        if (!source_->listAdapters(netplatform::toNativeFamily(family), adapters)) {
            continue;
        }
        for (const netplatform::Adapter& adapter : adapters) {
            for (const netplatform::AdapterAddress& address : adapter.addresses) {
                if (address.suffixOrigin != netplatform::SuffixOrigin::Random &&
                    !address.deprecated) {
                    // Records are appended, so whatever the caller already had in the vector stays
                    // in front.
                    interfaces.push_back(makeRecord(adapter, address));
                }
            }
        }
    }
}

NetworkInterface SystemLocalNetworkInfo::interfaceFor(inet::AddressType family) {
    std::vector<netplatform::Adapter> adapters;
    if (!source_->listAdapters(netplatform::toNativeFamily(family), adapters)) {
        return {};
    }
    const auto chosen = std::find_if(adapters.begin(), adapters.end(), [](const auto& adapter) {
        // Having an address is required because front() is taken below; up is not checked, so an
        // adapter that is down can be chosen.
        return !adapter.loopback && !adapter.addresses.empty();
    });
    if (chosen == adapters.end()) {
        return {};
    }
    return makeRecord(*chosen, chosen->addresses.front());
}

}  // namespace quorvel
