#pragma once

#include <memory>

#include "foundation/base/delegate.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"

namespace quorvel {

using BufferChainSource = DataSourceImpl<BufferChainPtr>;
using BufferChainSink = DataSinkImpl<BufferChainPtr>;

// A body stream's source together with the ready callback its owner keeps.
struct BufferChainSourceHolder {
    std::shared_ptr<BufferChainSource> source;
    Delegate<void()> ready;
};

// Starts a new body stream: a fresh, unconnected source with the holder's ready
// callback replaces the old one.
inline void resetBufferChainSource(BufferChainSourceHolder& holder) {
    holder.source = std::make_shared<BufferChainSource>();
    holder.source->setReadyCallback(holder.ready);
}

}  // namespace quorvel
