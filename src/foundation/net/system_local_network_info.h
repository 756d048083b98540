#pragma once

#include <memory>

#include "foundation/net/local_network_info.h"
#include "platform/net/adapter_table.h"

namespace quorvel {

// LocalNetworkInfo over the system's adapter table (or one a test hands in).
class SystemLocalNetworkInfo : public LocalNetworkInfo {
public:
    SystemLocalNetworkInfo();
    explicit SystemLocalNetworkInfo(std::shared_ptr<netplatform::AdapterSource> source);

    void localInterfaces(std::vector<NetworkInterface>& interfaces) override;
    NetworkInterface interfaceFor(inet::AddressType family) override;

private:
    std::shared_ptr<netplatform::AdapterSource> source_;
};

}  // namespace quorvel
