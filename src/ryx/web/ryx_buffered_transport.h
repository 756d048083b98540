#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "ryx/web/ryx_transport.h"

namespace quorvel {

// The send queue that every channel of one transport shares: entries go to the
// transport in order; one it refuses for now stays at the front until the
// transport's unblock callback. An entry the transport can never send (it throws)
// is taken out of the queue and reported to its own sender alone, so it cannot
// block the other channels. Owns the transport. Made through make_shared; reactor
// thread only.
class RyxBufferedTransport : public std::enable_shared_from_this<RyxBufferedTransport> {
public:
    // Called once per entry: with true when the transport took it, false when it
    // refused it for good.
    using Completion = Delegate<void(uint32_t channel, bool sent)>;

    explicit RyxBufferedTransport(std::shared_ptr<RyxTransport> transport);
    ~RyxBufferedTransport();
    RyxBufferedTransport(const RyxBufferedTransport&) = delete;
    RyxBufferedTransport& operator=(const RyxBufferedTransport&) = delete;

    // Queues the entry and pumps. When the transport throws for this entry, it is
    // dropped (its completion told false) and the exception reaches the caller.
    void send(uint32_t channel, const BufferChainPtr& header, const BufferChainPtr& data,
              const Completion& completion);
    void send(uint32_t channel, const BufferChainPtr& header);
    void pump();

    const std::shared_ptr<RyxTransport>& transport() const { return transport_; }
    std::size_t queued() const { return queue_.size(); }

private:
    struct Entry {
        uint32_t channel = 0;
        BufferChainPtr header;
        BufferChainPtr data;
        Completion completion;
        uint64_t id = 0;
    };

    // The refusal of entry `watched`, when the transport threw for it.
    std::exception_ptr pumpWatching(uint64_t watched);

    std::shared_ptr<RyxTransport> transport_;
    std::deque<Entry> queue_;
    uint64_t lastId_ = 0;
};

}  // namespace quorvel
