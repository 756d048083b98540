#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ice_nat_topology.h"

namespace quorvel::testing {

// The network of the cloud peer-to-peer tests. The device's ICE agent runs behind
// a masquerading NAT (IceNatTopology's client namespace); the engine, our cloud
// service, the simulated device and coturn, the STUN server both sides use, run
// in the public namespace, which the constructing thread enters until the object
// goes. Make it before anything that opens sockets or starts threads or programs,
// so that they all live in public; destroy it after them. Needs root and coturn.
class CloudNatTopology {
public:
    static constexpr int kStunPort = 3478;

    CloudNatTopology();
    ~CloudNatTopology();
    CloudNatTopology(const CloudNatTopology&) = delete;
    CloudNatTopology& operator=(const CloudNatTopology&) = delete;

    // False when the namespaces or coturn could not be set up; why in error().
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Where the engine sends its STUN requests, as the cloud client factory takes it.
    static std::string stunServer();
    // The device side's address as the agent behind the NAT reaches it.
    static const char* deviceHost() { return IceNatTopology::kPublicIp; }
    // The cloud service command that starts every later device agent behind the NAT,
    // gathering through coturn and relaying to the device at deviceHost().
    std::string agentNetworkCommand() const;
    // The command line that runs `argv` where the device's agent runs.
    std::vector<std::string> behindNat(const std::vector<std::string>& argv) const;
    // Peer-to-peer traffic stops crossing the NAT; STUN still does.
    void blockPeerToPeer() const { topology_.forwardOnlyUdpPort(kStunPort); }

private:
    void enterPublic();

    IceNatTopology topology_;
    int home_ = -1;
    std::unique_ptr<ChildProcess> coturn_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace quorvel::testing
