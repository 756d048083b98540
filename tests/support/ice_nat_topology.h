#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Three network namespaces joined by veth pairs, for the peer-to-peer tests:
//   client 192.168.77.2/24 --- 192.168.77.1 nat 10.77.0.254 --- 10.77.0.1/24 public
// The client's default route goes through nat, which masquerades everything it
// forwards toward public; public has no route back to the client's network, so
// only the NAT's mappings connect the two, as on the internet. Needs root; the
// namespaces go with the object.
class IceNatTopology {
public:
    static constexpr const char* kClientIp = "192.168.77.2";
    static constexpr const char* kNatPublicIp = "10.77.0.254";
    static constexpr const char* kPublicIp = "10.77.0.1";

    IceNatTopology();
    ~IceNatTopology();
    IceNatTopology(const IceNatTopology&) = delete;
    IceNatTopology& operator=(const IceNatTopology&) = delete;

    // False when the system refused (not root, no veth or nftables).
    bool ok() const { return ok_; }
    std::string error() const { return error_; }

    // Runs `body` on a new thread inside the client namespace and waits for it;
    // threads it starts stay there. Exceptions come back to the caller.
    void runInClient(const std::function<void()>& body) const;
    // Moves the calling thread into the public namespace for good (a thread of its
    // own, which sockets it opens then belong to); throws when it cannot.
    void enterPublic() const;
    // The command line that runs `argv` inside the public namespace.
    std::vector<std::string> inPublic(const std::vector<std::string>& argv) const;
    // The namespaces' names, for `ip netns exec` and /var/run/netns.
    const std::string& clientNamespace() const { return client_; }
    const std::string& publicNamespace() const { return public_; }
    // From now on the NAT forwards only the UDP datagrams to or from `port` (a STUN
    // server's): the client can still learn its mapping, but no other datagram
    // crosses, as behind a firewall that blocks peer-to-peer traffic.
    void forwardOnlyUdpPort(int port) const;
    // The NAT rebinds: from now on it maps UDP to ports first..last, and it forgets
    // every mapping it had, so datagrams to the old ones no longer reach the client.
    void moveUdpMappings(int first, int last) const;

private:
    std::string client_;
    std::string nat_;
    std::string public_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace quorvel::testing
