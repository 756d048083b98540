#pragma once

#include <functional>
#include <string>

namespace quorvel::testing {

// Runs `body` on a new thread that lives in a network namespace of its own (its
// loopback up, nothing else), and waits for it; exceptions come back to the caller.
// Sockets the thread opens, and programs it starts, belong to that namespace;
// threads it starts inherit it. With `privateMounts` the thread also gets a mount
// namespace of its own, so bindMount can replace files such as /etc/hosts for it
// alone. Needs root; returns false (and runs nothing) when the system refuses.
bool runInNetworkNamespace(const std::function<void()>& body, bool privateMounts = false);

// Inside such a thread: mounts `source` over `target` for this namespace only.
void bindMount(const std::string& source, const std::string& target);

}  // namespace quorvel::testing
