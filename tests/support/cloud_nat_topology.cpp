/*
 * Moves the calling thread into the public network namespace of a NAT topology, runs a STUN server
 * there and builds commands for the client's namespace. The constructor checks the topology and
 * the program before it switches, and records a failure in error_ with ok_ unset instead of
 * throwing it on.
 */
#include "tests/support/cloud_nat_topology.h"

#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "tests/support/peer_process.h"

namespace quorvel::testing {
namespace {

// coturn prints this once its listeners are open.
constexpr const char* kCoturnReady = "Total General servers";

int openNamespace(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

}  // namespace

CloudNatTopology::CloudNatTopology() {
    if (!topology_.ok()) {
        error_ = "network namespaces with veth and nftables (root): " + topology_.error();
        return;
    }
    if (findProgram("turnserver").empty()) {
        error_ = "turnserver (coturn)";
        return;
    }
    try {
        // Comes before the server starts because a forked child inherits the network namespace of
        // the thread that forks it.
        enterPublic();
        coturn_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
            "--listening-ip=" + std::string(IceNatTopology::kPublicIp),
            "--listening-port=" + std::to_string(kStunPort), "--log-file=stdout"});
        if (!coturn_->waitForOutput(kCoturnReady)) {
            throw std::runtime_error("coturn did not start: " + coturn_->output());
        }
        ok_ = true;
    } catch (const std::exception& e) {
        // Catching here leaves a complete object, so its destructor still runs and takes the
        // thread back home.
        error_ = e.what();
    }
}

CloudNatTopology::~CloudNatTopology() {
    // The server is stopped before the thread leaves its namespace.
    coturn_.reset();
    if (home_ >= 0) {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
}

void CloudNatTopology::enterPublic() {
    // Saved before the switch as the way back. setns changes only the calling thread, hence
    // thread-self, and the destructor must run on that same thread.
    home_ = openNamespace("/proc/thread-self/ns/net");
    const int target = openNamespace("/var/run/netns/" + topology_.publicNamespace());
    // The thread stays in the namespace after the descriptor is closed.
    const bool entered = ::setns(target, CLONE_NEWNET) == 0;
    ::close(target);
    if (!entered) {
        throw std::runtime_error("cannot enter " + topology_.publicNamespace());
    }
}

std::string CloudNatTopology::stunServer() {
    return std::string(IceNatTopology::kPublicIp) + ":" + std::to_string(kStunPort);
}

std::string CloudNatTopology::agentNetworkCommand() const {
    return "agent-network " + topology_.clientNamespace() + " " + IceNatTopology::kClientIp + " " +
           deviceHost() + " " + IceNatTopology::kPublicIp + " " + std::to_string(kStunPort);
}

std::vector<std::string> CloudNatTopology::behindNat(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"ip", "netns", "exec", topology_.clientNamespace()};
    // Each argument stays a separate element, so one containing spaces needs no quoting when the
    // list is executed directly.
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace quorvel::testing
