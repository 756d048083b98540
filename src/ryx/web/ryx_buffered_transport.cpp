/*
 * Keeps a FIFO of outgoing objects in front of a transport that may refuse a send for now or throw
 * for good. Both send() and the transport's unblock callback end in one drain loop,
 * pumpWatching(), which runs until the queue is empty or the transport says wait. Entry ids tie a
 * thrown refusal back to the send() call that queued the entry.
 */
#include "ryx/web/ryx_buffered_transport.h"

#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {
const Logger kLog("ryxconn");
}

RyxBufferedTransport::RyxBufferedTransport(std::shared_ptr<RyxTransport> transport)
    : transport_(std::move(transport)) {
    transport_->setUnblockCallback(makeDelegate<&RyxBufferedTransport::pump>(this));
}

RyxBufferedTransport::~RyxBufferedTransport() {
    // The callback is bound to this object, so it is cleared before the queue goes away.
    transport_->setUnblockCallback(Delegate<void()>());
    queue_.clear();
}

void RyxBufferedTransport::send(uint32_t channel, const BufferChainPtr& header,
                                const BufferChainPtr& data, const Completion& completion) {
    queue_.push_back(Entry{channel, header, data, completion, ++lastId_});
    // Ids start at 1, so the 0 that pump() passes matches no entry. If entry 4 throws while send()
    // watches 6, only 4's completion hears of it; if 6 throws, send() rethrows.
    if (const std::exception_ptr refusal = pumpWatching(lastId_)) {
        std::rethrow_exception(refusal);
    }
}

void RyxBufferedTransport::send(uint32_t channel, const BufferChainPtr& header) {
    send(channel, header, BufferChainPtr(), Completion());
}

void RyxBufferedTransport::pump() {
    pumpWatching(0);
}

std::exception_ptr RyxBufferedTransport::pumpWatching(uint64_t watched) {
    // A completion may release the last connection that holds this queue.
    const std::shared_ptr<RyxBufferedTransport> self = shared_from_this();
    std::exception_ptr refusal;
    while (!queue_.empty()) {
        Entry& front = queue_.front();
        bool taken = false;
        try {
            taken = transport_->send(static_cast<int>(front.channel), front.header, front.data);
        } catch (const std::logic_error& error) {
            logf(kLog, log::Warning, "Channel %u: the transport cannot send this object: %s",
                 front.channel, error.what());
            // Moved out and popped before the completion runs, because the completion may call
            // send() and re-enter this loop.
            Entry dropped = std::move(front);
            queue_.pop_front();
            if (dropped.id == watched) {
                refusal = std::current_exception();
            }
            if (dropped.completion) {
                dropped.completion(dropped.channel, false);
            }
            continue;
        }
        if (!taken) {
            break;
        }
        Entry done = std::move(front);
        queue_.pop_front();
        if (done.completion) {
            done.completion(done.channel, true);
        }
    }
    return refusal;
}

}  // namespace quorvel
