#pragma once

namespace quorvel::testing {

enum class Transport { Tcp, Udp };

// A loopback port, below the ephemeral range, that no other test process holds and
// that was free a moment ago; it stays reserved for this process until it ends.
int freePort(Transport transport, bool ipv6 = false);

// True when something listens on (TCP) or is bound to (UDP) `port` on this
// machine, as /proc/net shows it.
bool portInUse(Transport transport, int port);

// Waits (at most 5 s) until `port` is in use; false when it never was.
bool waitForPort(Transport transport, int port);

}  // namespace quorvel::testing
