#pragma once

#include <vector>

namespace quorvel::testing {

// A loopback address that never answers a connect, as a black-holed device does:
// a listener that never accepts, with its backlog already full, so the kernel
// drops every further SYN and the connect hangs until the kernel gives up, minutes
// later. The constructor throws std::runtime_error when the queue will not fill.
class BlackHoleListener {
public:
    BlackHoleListener();
    ~BlackHoleListener();
    BlackHoleListener(const BlackHoleListener&) = delete;
    BlackHoleListener& operator=(const BlackHoleListener&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    // The connections that fill the backlog, and the one left hanging.
    std::vector<int> fillers_;
};

}  // namespace quorvel::testing
