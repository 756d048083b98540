/*
 * Hands queued elements to the source one at a time until the queue is empty, the link closes or
 * an element is refused.
 */
#include "clients/pipeline/pipeline_pump.h"

#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

void putBack(PipelineElementQueue& queue, uint64_t clearCount, StreamPipelineElement element) {
    if (queue.clearCount() == clearCount) {
        queue.pushFront(std::move(element));
    }
}

}  // namespace

uint64_t pumpPipelineQueue(PipelineElementQueue& queue, StreamPipelineSource& source) {
    uint64_t sent = 0;
    while (!queue.empty()) {
        if (isNullElement(queue.front())) {
            throw std::invalid_argument("null element sent to pipeline source");
        }
        // Asked before the head is taken off, so a closed link leaves the queue untouched.
        if (!source.canSend()) {
            break;
        }
        // Read before trySend, because the consumer's callback may clear the queue during that
        // call.
        const uint64_t clearCount = queue.clearCount();
        StreamPipelineElement head = queue.takeFront();
        bool taken = false;
        try {
            taken = source.trySend(head);
        } catch (...) {
            putBack(queue, clearCount, std::move(head));
            throw;
        }
        if (!taken) {
            putBack(queue, clearCount, std::move(head));
            break;
        }
        ++sent;
    }
    return sent;
}

}  // namespace quorvel
