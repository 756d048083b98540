#pragma once

#include <cstdint>

#include "clients/pipeline/pipeline_element_queue.h"
#include "clients/pipeline/stream_pipeline_element.h"

namespace quorvel {

// The producer's loop in front of its source: hands elements over from the head
// of `queue` while the link takes them, and returns how many it took. Run it
// after each enqueue and from the source's ready callback. Reactor thread only.
//
// A null element at the head throws std::invalid_argument "null element sent to
// pipeline source" and leaves the queue as it was. An element the consumer takes
// and refuses on the way (its sink's error) goes back to the head, and so does
// one whose hand-over throws; the exception passes on.
//
// The head is off the queue while the consumer's callback runs, so a callback
// that enqueues, pumps or clears this same queue finds it consistent: nothing is
// sent twice and nothing queued is skipped. An element that was cleared from
// under the hand-over is not put back.
uint64_t pumpPipelineQueue(PipelineElementQueue& queue, StreamPipelineSource& source);

}  // namespace quorvel
