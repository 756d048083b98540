#pragma once

#include <memory>
#include <utility>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/pipeline_pump.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/base/delegate.h"

namespace quorvel::testing {

// Stands in for a producer of pipeline elements (a retriever or a demultiplexer):
// its own queue in front of its source, pumped on every ready notification, which
// it counts.
class PipelineUpstream {
public:
    PipelineUpstream() { source->setReadyCallback(makeDelegate<&PipelineUpstream::onReady>(this)); }
    void send(StreamPipelineElement element) {
        queue.pushBack(std::move(element));
        pumpPipelineQueue(queue, *source);
    }

    std::shared_ptr<StreamPipelineSource> source = std::make_shared<StreamPipelineSource>();
    PipelineElementQueue queue;
    int readyCount = 0;

private:
    void onReady() {
        ++readyCount;
        pumpPipelineQueue(queue, *source);
    }
};

}  // namespace quorvel::testing
