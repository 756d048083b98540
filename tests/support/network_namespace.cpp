/*
 * Moves a fresh thread, not the caller, into new namespaces, runs the body there and joins it, so
 * the calling thread keeps its own network and mounts.
 */
#include "tests/support/network_namespace.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

#include "tests/support/peer_process.h"

namespace quorvel::testing {

bool runInNetworkNamespace(const std::function<void()>& body, bool privateMounts) {
    bool entered = false;
    std::exception_ptr failure;
    std::thread thread([&] {
        const int flags = CLONE_NEWNET | (privateMounts ? CLONE_NEWNS : 0);
        if (::unshare(flags) != 0) {
            return;
        }
        // A new mount namespace starts with the old one's propagation settings; making the whole
        // tree private first keeps later bind mounts from spreading back to the host.
        if (privateMounts && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        entered = true;
        try {
            runCommand("ip link set lo up");
            body();
        } catch (...) {
            // An exception leaving the thread function would end the process, so it is carried
            // over the join and rethrown there.
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return entered;
}

void bindMount(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot mount " + source + " over " + target);
    }
}

}  // namespace quorvel::testing
