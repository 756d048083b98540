/*
 * Moves one track's elements through input sink, queue and output source, driven by the ready
 * callbacks of both ends. An arriving element runs processInput, which asks decide and then queues
 * and flushes, drops, or leaves the element in the sink. A flush that hands something on posts
 * processInput again, and that is how a blocked element gets its next chance once room has
 * appeared.
 */
#include "playback/buffers/track_buffer_manager.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "clients/pipeline/pipeline_pump.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("trackbufmgr");

void writeObject(JsonBuilder& builder, const char* name, DiagnosticsProvider& provider) {
    JsonBuilder member = builder.addNewField(name);
    member.makeObject();
    provider.writeDiagnostics(member);
}

}  // namespace

TrackBufferManager::TrackBufferManager(std::shared_ptr<Reactor> reactor, int32_t trackId,
                                       std::shared_ptr<BufferStrategy> strategy,
                                       const std::string& ownerLogTag)
    : reactor_(std::move(reactor)),
      trackId_(trackId),
      output_(std::make_shared<StreamPipelineSource>()),
      input_(std::make_shared<StreamPipelineSink>()),
      strategy_(std::move(strategy)),
      logTag_(log::formatText("%s <%s>", ownerLogTag, trackId)) {
    // The parameters have been moved from by now, so the members are checked.
    if (!reactor_ || !strategy_) {
        throw std::invalid_argument("TrackBufferManager needs a reactor and a buffer strategy");
    }
    output_->setReadyCallback(makeDelegate<&TrackBufferManager::flushQueue>(this));
    input_->setReadyCallback(makeDelegate<&TrackBufferManager::processInput>(this));
}

// A neighbour may still hold one of the ends for a moment; it must not call back.
TrackBufferManager::~TrackBufferManager() {
    output_->setReadyCallback({});
    input_->setReadyCallback({});
}

void TrackBufferManager::processInput() {
    StreamPipelineElement element = input_->element();
    if (isNullElement(element)) {
        logf(kLog, log::Debug, "%s processInput(): No more input", logTag_);
        return;
    }
    switch (decide(element)) {
        case bufferaction::Queue:
            logf(kLog, log::Debug, "%s Queuing new element", logTag_);
            // The local copy keeps the element. The sink is emptied before the flush, because the
            // consumer may clear or feed the track from inside it, and a later discard could hit a
            // newer element.
            input_->discard();
            queue_.pushBack(std::move(element));
            flushQueue();
            return;
        case bufferaction::Discard:
            logf(kLog, log::Debug, "%s Discarding element", logTag_);
            input_->discard();
            return;
        default:
            // Block, and an action this manager does not know, leave the element
            // where it is: the demultiplexer sees this track full, nothing is lost.
            logf(kLog, log::Debug, "%s Blocking queue", logTag_);
            return;
    }
}

bufferaction::BufferAction TrackBufferManager::decide(const StreamPipelineElement& element) {
    bufferaction::BufferAction action = bufferaction::Queue;
    const auto* media = std::get_if<MediaStreamElement>(&element);
    if (media != nullptr && media->sample) {
        action = strategy_->decide(trackId_, media->sample);
        logf(kLog, log::Debug, "%s Got sample %s, BufferStrategy says %s", logTag_,
             media->sample->info.time, action);
        // Set after the strategy has answered, so the first sample finds the track inactive; a
        // sample that is blocked or discarded sets it too.
        active_ = true;
    }
    // Only Queue needs room, so Discard stands even at the bound. With 1024 elements held, the
    // next one to be queued gets Block instead.
    if (action == bufferaction::Queue && queue_.size() >= kMaxQueuedElements) {
        return bufferaction::Block;
    }
    return action;
}

void TrackBufferManager::flushQueue() {
    if (pumpPipelineQueue(queue_, *output_) > 0) {
        // Posted rather than called, since processInput itself calls flushQueue and the two would
        // nest. A flush that hands on nothing posts nothing, which ends the cycle.
        reactor_->post(livenessToken_, [this] { processInput(); });
    }
}

void TrackBufferManager::clear() {
    logf(kLog, log::Debug, "%s Clearing process queue buffer", logTag_);
    queue_.clear();
    if (input_->hasInput()) {
        input_->discard();
    }
}

void TrackBufferManager::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("trackId", trackId_);
    writeObject(builder, "source", *output_);
    writeObject(builder, "sink", *input_);
    JsonBuilder queue = builder.addNewField("queue");
    queue.makeObject();
    queue_.writeDiagnostics(queue);
    builder.addField("active", active_);
    builder.addField("logTag", logTag_);
}

}  // namespace quorvel
