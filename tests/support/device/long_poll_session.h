#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/buffers/buffer_chain_source.h"
#include "foundation/net/socket_address.h"
#include "tests/support/device/relay_end.h"
#include "tests/support/device/web_element_reader.h"
#include "tests/support/device/web_log.h"
#include "tests/support/device/wire.h"

namespace quorvel {
class AsyncSocketFactory;
class BufferChainAllocator;
class Reactor;
class WebRequest;
class WebResponse;
}  // namespace quorvel

namespace quorvel::testing::device {

// One long-poll session of the device's web side. Each channel that sends an
// object gets its own connection to the device's port, so that it is served as a
// TCP client is; what that connection sends comes back on the session's one
// kept-open GET, each object behind the "$", 0, 0, channel prefix. A device
// connection that ends ends the whole session: what it sent before still goes
// out, then the GET body ends, as a device that lost its session does. Reactor
// thread only.
class LongPollSession : public std::enable_shared_from_this<LongPollSession> {
public:
    // Downstream bytes held for the GET (before it comes, or while the client reads
    // slowly); beyond it the device connections are no longer read.
    static constexpr size_t kHighWaterBytes = 4 * 1024 * 1024;
    // The most downstream bytes that go out as one chunk.
    static constexpr size_t kChunkBytes = 256 * 1024;

    enum class Phase { AwaitingGet, Streaming, Ending, Ended };

    LongPollSession(std::shared_ptr<Reactor> reactor, std::shared_ptr<AsyncSocketFactory> sockets,
                    std::shared_ptr<BufferChainAllocator> allocator, SocketAddress device,
                    WebLog& log, std::string name, std::function<void()> ended);
    ~LongPollSession();

    const std::string& name() const { return name_; }
    Phase phase() const { return phase_; }

    // Answers the GET 200 and keeps its body open for the session's objects.
    void openDownstream(const std::shared_ptr<WebRequest>& get);
    // An object the client sent on `channel`; noop objects only keep the session.
    void upstream(int channel, Bytes object);
    void closeChannel(int channel);
    // Sends what is queued, then ends the GET body and every device connection.
    void end(const std::string& why);

private:
    struct Channel {
        std::unique_ptr<RelayEnd> device;
        WebElementReader reader{false};
    };

    Channel& channel(int number);
    void onDeviceBytes(int channel, const uint8_t* data, size_t size);
    void queueDown(int channel, const Bytes& object);
    void flushDown();
    void onDownstreamReady();
    void holdDevices(bool hold);
    void finish();

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> sockets_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    SocketAddress device_;
    WebLog& log_;
    std::string name_;
    std::function<void()> ended_;
    Phase phase_ = Phase::AwaitingGet;
    std::map<int, Channel> channels_;
    std::deque<Bytes> downQueue_;
    size_t downBytes_ = 0;
    bool devicesHeld_ = false;
    // Kept with its response while the GET body streams.
    std::shared_ptr<WebRequest> get_;
    std::shared_ptr<WebResponse> response_;
    BufferChainSourceHolder downstream_;
    AsyncHandle token_;
};

}  // namespace quorvel::testing::device
