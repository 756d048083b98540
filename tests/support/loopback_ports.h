#pragma once

namespace quorvel::testing {

enum class Transport { Tcp, Udp };

// A port that was free on the loopback address a moment ago (the system chose it).
int freePort(Transport transport, bool ipv6 = false);

// True when something listens on (TCP) or is bound to (UDP) `port` on this
// machine, as /proc/net shows it.
bool portInUse(Transport transport, int port);

// Waits (at most 5 s) until `port` is in use; false when it never was.
bool waitForPort(Transport transport, int port);

}  // namespace quorvel::testing
