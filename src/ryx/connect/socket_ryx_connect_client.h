#pragma once

#include <memory>
#include <string>

#include "foundation/base/time.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/async_socket.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/net/socket_address.h"
#include "foundation/reactor/reactor_timer.h"
#include "ryx/connect/ryx_connect_client.h"

namespace quorvel {

// Connects one stream socket from a factory to a fixed address and hands it to a
// SocketRyxConnection. Each attempt makes a new socket; a successful attempt
// leaves the client ready for the next, a failed one keeps it used until reset().
// An attempt that has not completed within the connect deadline fails: an address
// that never answers would otherwise hold it until the kernel gives up, minutes
// later. Neither constructor connects. Reactor thread only.
class SocketRyxConnectClient : public RyxConnectClient {
public:
    // The receive buffer asked of every socket.
    static constexpr int kReceiveBufferBytes = 768 * 1024;
    static const Duration kDefaultConnectDeadline;

    // The connections take media samples from `samplePool` and send through the
    // pool's own allocator.
    SocketRyxConnectClient(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<AsyncSocketFactory> socketFactory,
                           std::shared_ptr<SamplePool> samplePool, SocketAddress target);
    // The connections take no media samples (one that arrives fails them).
    SocketRyxConnectClient(std::shared_ptr<Reactor> reactor,
                           std::shared_ptr<AsyncSocketFactory> socketFactory,
                           std::shared_ptr<BufferChainAllocator> allocator, SocketAddress target);
    ~SocketRyxConnectClient() override;

    // Exceptions of the factory and the socket options reach the caller, the
    // client still unused; "getsockopt result too small" (std::runtime_error) when
    // the socket cannot tell its type.
    void connect(const Completion& completion) override;
    std::string targetName() override;
    void reset() override;
    void disconnect() override {}
    void setServiceName(const std::string&) override {}
    // For the attempts started from now on.
    void setConnectDeadline(const Duration& deadline) { connectDeadline_ = deadline; }

private:
    void onConnected(bool success);
    void onDeadline();

    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    SocketAddress target_;
    Completion completion_;
    bool used_ = false;
    Duration connectDeadline_ = kDefaultConnectDeadline;
    ReactorTimer deadline_;
};

}  // namespace quorvel
