/*
 * Builds a small routed network out of ip, sysctl and nft commands and lets test code run at
 * either end of it. The constructor runs its commands in order and stops at the first that throws,
 * keeping the message for error(), so a test has to check ok() before using the rest. Code enters
 * a namespace by moving a thread into it, while the two rule-changing methods act on the NAT in
 * the middle. The destructor deletes the namespaces by name, however far the setup got.
 */
#include "tests/support/ice_nat_topology.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "tests/support/peer_process.h"

namespace quorvel::testing {

IceNatTopology::IceNatTopology() {
    // The process id keeps test processes that run at once apart: process 4242 gets
    // tarvo-ice-4242-client. Within one process the names repeat, so only one topology can exist
    // at a time.
    const std::string prefix = "tarvo-ice-" + std::to_string(::getpid()) + "-";
    client_ = prefix + "client";
    nat_ = prefix + "nat";
    public_ = prefix + "public";
    const std::string c = " -n " + client_ + " ";
    const std::string n = " -n " + nat_ + " ";
    const std::string p = " -n " + public_ + " ";
    // The order matters: a veth pair needs both namespaces to exist, and the default route is
    // accepted only once c0 has its address and is up, because the gateway must be reachable.
    const std::vector<std::string> commands = {
        "ip netns add " + client_,
        "ip netns add " + nat_,
        "ip netns add " + public_,
        "ip" + c + "link add c0 type veth peer name n0 netns " + nat_,
        "ip" + n + "link add n1 type veth peer name p0 netns " + public_,
        "ip" + c + "addr add " + kClientIp + "/24 dev c0",
        "ip" + c + "link set lo up",
        "ip" + c + "link set c0 up",
        "ip" + c + "route add default via 192.168.77.1",
        "ip" + n + "addr add 192.168.77.1/24 dev n0",
        "ip" + n + "addr add " + kNatPublicIp + "/24 dev n1",
        "ip" + n + "link set lo up",
        "ip" + n + "link set n0 up",
        "ip" + n + "link set n1 up",
        "ip netns exec " + nat_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + nat_ + " nft add table ip nat",
        "ip netns exec " + nat_ +
            " nft 'add chain ip nat post { type nat hook postrouting priority 100; }'",
        "ip netns exec " + nat_ + " nft add rule ip nat post oifname n1 masquerade",
        "ip" + p + "addr add " + kPublicIp + "/24 dev p0",
        "ip" + p + "link set lo up",
        "ip" + p + "link set p0 up",
    };
    try {
        for (const std::string& command : commands) {
            runCommand(command + " 2>&1");
        }
        ok_ = true;
    } catch (const std::exception& e) {
        error_ = e.what();
    }
}

IceNatTopology::~IceNatTopology() {
    for (const std::string& name : {client_, nat_, public_}) {
        try {
            // The "|| true" makes the shell succeed even when there is no such namespace.
            runCommand("ip netns del " + name + " 2>/dev/null || true");
        } catch (const std::exception&) {
            // Best effort: the namespace may never have been made.
        }
    }
}

namespace {

void enterNamespace(const std::string& name) {
    const std::string path = "/var/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // For a network namespace setns moves only the calling thread, and CLONE_NEWNET makes it
    // refuse a descriptor of another kind. The descriptor is not needed once the thread has moved.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot enter " + path);
    }
    ::close(fd);
}

}  // namespace

void IceNatTopology::enterPublic() const {
    enterNamespace(public_);
}

void IceNatTopology::runInClient(const std::function<void()>& body) const {
    std::exception_ptr failure;
    // A new thread is used so that the caller's own namespace stays unchanged. An exception
    // leaving the thread function would end the process, so it is carried across in failure, which
    // is read only after the join.
    std::thread thread([&] {
        try {
            enterNamespace(client_);
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void IceNatTopology::forwardOnlyUdpPort(int port) const {
    const std::string inNat = "ip netns exec " + nat_ + " nft ";
    const std::string p = std::to_string(port);
    runCommand(inNat + "add table ip filter 2>&1");
    runCommand(inNat +
               "'add chain ip filter forward { type filter hook forward priority 0; }' 2>&1");
    // With port 3478, 50000 to 3478 and 3478 to 50000 pass, while 50000 to 50001 matches both
    // conditions and is dropped. Other protocols are not matched. Rules add up over calls, so a
    // second port narrows the traffic further.
    runCommand(inNat + "'add rule ip filter forward udp sport != " + p + " udp dport != " + p +
               " drop' 2>&1");
}

void IceNatTopology::moveUdpMappings(int first, int last) const {
    const std::string inNat = "ip netns exec " + nat_ + " ";
    // The general masquerade rule has to go first and come back last: rules are tried in order,
    // and it would otherwise catch UDP before the port range is seen.
    runCommand(inNat + "nft flush chain ip nat post 2>&1");
    runCommand(inNat + "nft add rule ip nat post oifname n1 ip protocol udp masquerade to :" +
               std::to_string(first) + "-" + std::to_string(last) + " 2>&1");
    runCommand(inNat + "nft add rule ip nat post oifname n1 masquerade 2>&1");
    // NAT rules are consulted only for the first packet of a flow, so known flows would keep their
    // old ports without this flush.
    runCommand(inNat + "conntrack -F 2>&1");
}

std::vector<std::string> IceNatTopology::inPublic(const std::vector<std::string>& argv) const {
    // The arguments stay separate elements, so they need no shell quoting.
    std::vector<std::string> command = {"ip", "netns", "exec", public_};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace quorvel::testing
