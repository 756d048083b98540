#pragma once

#include <memory>

#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"

namespace quorvel {

// Gathers a whole body into one chain by relinking the partitions of every chain
// that reaches its sink; no byte is copied. Link a body source to sink() and read
// collected() once the source's owner reports the end. Reactor thread only. The
// sink calls back into this object: it must not move once constructed.
class BodyCollector {
public:
    BodyCollector();
    BodyCollector(const BodyCollector&) = delete;
    BodyCollector& operator=(const BodyCollector&) = delete;

    const std::shared_ptr<DataSinkImpl<BufferChainPtr>>& sink() const { return sink_; }
    // Empty until the first chain arrives.
    const BufferChainPtr& collected() const { return collected_; }

private:
    void onData();

    BufferChainPtr collected_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink_;
};

}  // namespace quorvel
