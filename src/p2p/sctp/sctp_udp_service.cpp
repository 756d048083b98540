/*
 * Holds a share of the usrsctp library while it lives and passes datagrams received by a link into
 * it, with the link's handle as the address they arrive on.
 */
#include "p2p/sctp/sctp_udp_service.h"

#include <usrsctp.h>

#include "foundation/reactor/reactor.h"

namespace quorvel {

namespace {

constexpr uint8_t kNoEcnBits = 0;

}  // namespace

// acquire reads reactor_, so reactor_ must be declared before library_.
SctpUdpService::SctpUdpService(std::shared_ptr<Reactor> reactor)
    : reactor_(std::move(reactor)), library_(SctpLibrary::acquire(reactor_)) {}

SctpUdpService::~SctpUdpService() = default;

void SctpUdpService::input(uint32_t handle, const void* data, size_t length) {
    if (data == nullptr || length == 0 || length > kMaxDatagramLength) {
        return;
    }
    usrsctp_conninput(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), data, length,
                      kNoEcnBits);
}

}  // namespace quorvel
