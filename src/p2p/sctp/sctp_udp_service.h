#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/base/async_handle.h"
#include "p2p/sctp/sctp_library.h"

namespace quorvel {

class Reactor;

// Runs SCTP associations over datagram paths in usrsctp's AF_CONN mode: the
// library opens no socket of its own, each link's registry handle is its address,
// and finished packets leave through the address registry. Made with the reactor
// on any thread; every other call, and every call into usrsctp anywhere, runs on
// the reactor thread or under the reactor lock. Services share one library and one
// timer drive (see SctpLibrary); destroy a service where the reactor lock can be
// taken.
class SctpUdpService {
public:
    // The largest datagram a link can deliver; anything longer is not a datagram of
    // ours and is dropped before it reaches the library.
    static constexpr size_t kMaxDatagramLength = 65535;

    explicit SctpUdpService(std::shared_ptr<Reactor> reactor);
    SctpUdpService(const SctpUdpService&) = delete;
    SctpUdpService& operator=(const SctpUdpService&) = delete;
    virtual ~SctpUdpService();

    // One datagram received by the link with this handle. The library may send
    // packets and raise socket upcalls before this returns. Empty or oversized
    // datagrams are dropped.
    virtual void input(uint32_t handle, const void* data, size_t length);

private:
    std::shared_ptr<Reactor> reactor_;
    AsyncHandle handle_;
    std::unique_ptr<SctpLibrary::Use> library_;
};

}  // namespace quorvel
