/*
 * Takes each chain out of the sink as it arrives and links it behind those already gathered.
 */
#include "http/client/body_collector.h"

namespace quorvel {

BodyCollector::BodyCollector() : sink_(std::make_shared<DataSinkImpl<BufferChainPtr>>()) {
    sink_->setReadyCallback(makeDelegate<&BodyCollector::onData>(this));
}

void BodyCollector::onData() {
    if (!sink_->hasInput()) {
        return;
    }
    BufferChainPtr chain = std::exchange(sink_->element(), BufferChainPtr());
    // The element must be moved out first, because waking the source invites the next chain.
    sink_->wakeSource();
    if (collected_ && collected_.size() > 0) {
        BufferChain partitions = chain.release();
        collected_.get()->append(partitions);
    } else {
        collected_ = std::move(chain);
    }
}

}  // namespace quorvel
