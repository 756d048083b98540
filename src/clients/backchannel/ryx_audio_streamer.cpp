/*
 * Turns the operator's audio into queued pipeline elements and reports the errors the connector
 * gives back. send runs an element through the transformer and enqueues what comes out; enqueue
 * pushes it under queueMutex_ and posts pumpQueue, which moves queued elements into source_.
 * Errors come the other way, out of the connector into sink_, and reach the host's callback as a
 * posted task. queueMutex_ guards the queue and the drop count, which the sending thread and the
 * reactor thread share.
 */
#include "clients/backchannel/ryx_audio_streamer.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "clients/pipeline/pipeline_pump.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("audiostreamer");

// An end of stream is passed on as SenderError, and an event that is neither this nor an error as
// UnknownError.
streamerror::StreamError errorOf(const StreamEvent& event) {
    switch (event.type) {
        case streamevent::Error:
            return event.error;
        case streamevent::EndOfStream:
            return streamerror::SenderError;
        default:
            return streamerror::UnknownError;
    }
}

bool isEmpty(const MediaStreamElement& element) {
    return !element.metadata && !element.sample;
}

}  // namespace

const Duration RyxAudioStreamer::kDefaultMaxQueuedAudio = Duration::seconds(2);

// The connector is built from the members, as the parameters are already moved from; reactor_ and
// connectClient_ must therefore stay declared before connector_.
RyxAudioStreamer::RyxAudioStreamer(std::shared_ptr<Reactor> reactor,
                                   std::shared_ptr<RyxConnectClient> connectClient,
                                   std::shared_ptr<TrackTransformer> transformer,
                                   const std::vector<BackchannelRequest>& requests)
    : reactor_(std::move(reactor)),
      connectClient_(std::move(connectClient)),
      transformer_(std::move(transformer)),
      connector_(std::make_shared<RyxBackchannelConnector>(reactor_, connectClient_, requests)),
      queue_(kDefaultMaxQueuedAudio),
      source_(std::make_shared<StreamPipelineSource>()),
      sink_(std::make_shared<StreamPipelineSink>()) {
    connectPipeline<StreamPipelineElement>(source_, connector_->sinkHandle(), reactor_);
    connectPipeline<StreamPipelineElement>(connector_->sourceHandle(), sink_, reactor_);
    // Both delegates hold a bare pointer to this streamer, which is why the destructor clears
    // them.
    source_->setReadyCallback(makeDelegate<&RyxAudioStreamer::pumpQueue>(this));
    sink_->setReadyCallback(makeDelegate<&RyxAudioStreamer::handleReturnedElement>(this));
}

RyxAudioStreamer::~RyxAudioStreamer() {
    // The connector's sink would call back into this streamer while it goes.
    sink_->setReadyCallback(Delegate<void()>());
    source_->setReadyCallback(Delegate<void()>());
}

void RyxAudioStreamer::start() {
    connector_->start();
}

void RyxAudioStreamer::setErrorCallback(std::function<void(streamerror::StreamError)> callback) {
    errorCallback_ = std::move(callback);
}

void RyxAudioStreamer::setStartedCallback(std::function<void()> callback) {
    connector_->setStartedCallback(std::move(callback));
}

void RyxAudioStreamer::setMaxQueuedAudio(const Duration& span) {
    std::lock_guard lock(queueMutex_);
    // Only the limit changes here; elements beyond a shorter span go with the next push.
    queue_.setMaxSpan(span);
}

size_t RyxAudioStreamer::queuedCount() const {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

uint64_t RyxAudioStreamer::droppedCount() const {
    std::lock_guard lock(queueMutex_);
    return dropped_;
}

void RyxAudioStreamer::send(const MediaStreamElement& element) {
    if (isEmpty(element)) {
        // After a flush the loop below collects what the transformer still gives; the empty
        // element itself adds no input in transform.
        transformer_->flush();
    }
    MediaStreamElement output = transform(&element);
    // One input may give several outputs or none, so the transformer is asked until it returns
    // neither sample nor description.
    while (!isEmpty(output)) {
        enqueue(std::move(output));
        output = transform(nullptr);
    }
}

MediaStreamElement RyxAudioStreamer::transform(const MediaStreamElement* input) {
    if (input != nullptr) {
        if (input->metadata) {
            // The description goes in before the sample it came with.
            transformer_->setInputTrackInfo(*input->metadata);
        }
        if (input->sample) {
            transformer_->addInputSample(input->sample);
        }
    }
    bool changed = false;
    MediaStreamElement output;
    output.sample = transformer_->getOutputSample(changed);
    if (!changed) {
        return output;
    }
    auto metadata = std::make_shared<TrackMetadata>();
    if (!transformer_->getOutputTrackInfo(metadata->trackInfo)) {
        throw std::runtime_error(
            "getOutputTrackInfo() returned false, even though trackInfoChanged was true");
    }
    // The wire's track id is the number the host put into its samples.
    metadata->trackId = output.sample ? static_cast<int32_t>(output.sample->info.trackId) : 0;
    // audioInfo stays unset when the transformer has none, and enqueue then logs no codec line.
    media::AudioInfo audio;
    if (transformer_->getOutputAudioInfo(audio)) {
        metadata->audioInfo = audio;
    }
    output.metadata = std::move(metadata);
    return output;
}

void RyxAudioStreamer::enqueue(MediaStreamElement element) {
    // Both flags are read here because the element is moved into the queue before the second log
    // line could be followed by any other use of it.
    const bool hasSample = static_cast<bool>(element.sample);
    const bool hasMetadata = static_cast<bool>(element.metadata);
    if (hasMetadata && element.metadata->audioInfo) {
        logf(kLog, log::Info, "enqueued sample: %b codec: %s sampleRate: %s", hasSample,
             static_cast<int32_t>(element.metadata->trackInfo.codec),
             element.metadata->audioInfo->sampleRate);
    }
    logf(kLog, log::Spam, "enqueued sample: %b metadata: %b", hasSample, hasMetadata);
    uint64_t dropped = 0;
    {
        std::lock_guard lock(queueMutex_);
        dropped = queue_.push(std::move(element));
        dropped_ += dropped;
        // Posted, not called: pumpQueue locks the same mutex, which one thread cannot lock twice.
        reactor_->post(token_, [this] { pumpQueue(); });
    }
    if (dropped > 0) {
        // One text for every drop, so that the logger folds a long stall into a count.
        logf(kLog, log::Notice, "Back channel not taking audio, dropping the oldest queued audio");
    }
}

void RyxAudioStreamer::pumpQueue() {
    std::lock_guard lock(queueMutex_);
    pumpPipelineQueue(queue_.elements(), *source_);
}

void RyxAudioStreamer::handleReturnedElement() {
    const StreamPipelineElement element = sink_->element();
    if (isNullElement(element)) {
        return;
    }
    if (const auto* event = std::get_if<StreamEvent>(&element)) {
        const streamerror::StreamError error = errorOf(*event);
        logf(kLog, log::Info, "Stream error: %s calling error callback",
             static_cast<int32_t>(error));
        // Posted, so that the host's callback runs outside the sink's ready callback and may call
        // start again.
        reactor_->post(token_, [this, error] {
            if (errorCallback_) {
                errorCallback_(error);
            }
        });
    }
    // Reached for any element that is not null, so one that is no event is dropped without a
    // report.
    sink_->discard();
}

}  // namespace quorvel
