// The receiving half of RyxStreamRetriever: track and section headers, samples,
// the queue in front of the source with its acknowledgements and flow control,
// gaps and the receive timing.

#include <exception>
#include <utility>

#include "clients/retriever/ryx_stream_retriever.h"
#include "decode/codecs/track_info.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxretriever");
const Logger kTimingLog("recvtiming");

// The test for a repeated track header: handleTrackHeader() ignores a header only if all five
// fields match. A difference in one of them, such as a new codec configuration, issues a new
// description.
bool sameDescription(const TrackInfo& known, const TrackInfo& received) {
    return known.mediaType == received.mediaType && known.codec == received.codec &&
           known.clockRate == received.clockRate && known.profile == received.profile &&
           known.configuration == received.configuration;
}

// False while no size is known yet, so a track's first video info header counts as a change.
bool sameVideoInfo(const std::optional<media::VideoInfo>& known, const tkx::VideoInfoHeader& info) {
    return known && known->width == info.width && known->height == info.height;
}

bool sameAudioInfo(const std::optional<media::AudioInfo>& known, const tkx::AudioInfoHeader& info) {
    return known && known->sampleRate == info.sampleRate && known->channels == info.channels &&
           known->bitsPerSample == info.bitsPerSample;
}

}  // namespace

void RyxStreamRetriever::setUnblockCallback(const Delegate<void()>& callback) {
    unblockCallback_ = callback;
}

// ---- Track and section headers

void RyxStreamRetriever::handleTrackHeader(const ryx::TrackDescription& track) {
    const auto self = holdSelf();
    const auto& [trackId, header] = track;
    if (!tracks_.inRange(trackId)) {
        logf(kLog, log::Notice, "%s Track header for track id %d out of range, ignoring", logTag_,
             trackId);
        return;
    }
    logf(kLog, log::Debug, "%s Got track header %d (%s/%s)", logTag_, trackId,
         static_cast<mtype::MediaType>(header.mediaType),
         static_cast<mtype::CodecType>(header.codecType));
    TrackInfo info = toTrackInfo(header);
    auto& known = tracks_.getOrInsert(trackId);
    if (known && sameDescription(known->trackInfo, info)) {
        logf(kLog, log::Debug, "%s Track info hasn't changed, ignoring", logTag_);
        return;
    }
    // A new object without video or audio info: what the former description had learnt from the
    // info headers is not carried over, so the next info header counts as a change.
    auto description = std::make_shared<TrackMetadata>();
    description->trackId = trackId;
    description->trackInfo = std::move(info);
    known = std::move(description);
    // The track's next queued sample picks the description up through takeUnsentDescription().
    trackInfoSent_.getOrInsert(trackId) = false;
    if (header.mediaType == mtype::Video) {
        videoTrackId_ = trackId;
    }
    // Samples taken under the former description leave the cache, so a cached start cannot replay
    // them under the new one.
    gopCache_.clear();
}

void RyxStreamRetriever::handleVideoInfoHeader(const ryx::TrackVideoInfo& info) {
    const auto self = holdSelf();
    const auto& [trackId, header] = info;
    logf(kLog, log::Debug, "%s Got VideoInfoHeader %d (%sx%s)", logTag_, trackId, header.width,
         header.height);
    const auto* known = tracks_.find(trackId);
    if (known == nullptr || sameVideoInfo((*known)->videoInfo, header)) {
        return;
    }
    // A copy with only the picture size changed: the track info stays, and elements that share the
    // old object keep what they were given.
    auto description = std::make_shared<TrackMetadata>(**known);
    description->videoInfo = media::VideoInfo{header.width, header.height};
    setDescription(trackId, std::move(description));
}

void RyxStreamRetriever::handleAudioInfoHeader(const ryx::TrackAudioInfo& info) {
    const auto self = holdSelf();
    const auto& [trackId, header] = info;
    logf(kLog, log::Debug, "%s Got AudioInfoHeader %d (%s, %s, %s)", logTag_, trackId,
         header.sampleRate, header.channels, header.bitsPerSample);
    const auto* known = tracks_.find(trackId);
    if (known == nullptr || sameAudioInfo((*known)->audioInfo, header)) {
        return;
    }
    auto description = std::make_shared<TrackMetadata>(**known);
    description->audioInfo =
        media::AudioInfo{header.sampleRate, header.channels, header.bitsPerSample};
    setDescription(trackId, std::move(description));
}

void RyxStreamRetriever::setDescription(int32_t trackId,
                                        std::shared_ptr<const TrackMetadata> description) {
    // Descriptions already handed on stay as they are; the track's next element
    // carries the new one.
    tracks_.getOrInsert(trackId) = std::move(description);
    trackInfoSent_.getOrInsert(trackId) = false;
}

std::shared_ptr<const TrackMetadata> RyxStreamRetriever::takeUnsentDescription(int32_t trackId) {
    // Each description is handed out once: the flag is set here and cleared where a description is
    // stored. A null result means the element goes without one.
    bool& sent = trackInfoSent_.getOrInsert(trackId);
    const auto* known = tracks_.find(trackId);
    if (sent || known == nullptr) {
        return nullptr;
    }
    sent = true;
    return *known;
}

void RyxStreamRetriever::handleSectionHeader(const ryx::SectionHeader& section) {
    const auto self = holdSelf();
    const auto cookie = static_cast<uint32_t>(section.cookie);
    // A repeated header of the section already open must not put a second NewSection in front of
    // the pipeline.
    if (cookie == cookies_.incomingCookie()) {
        logf(kLog, log::Debug, "%s Got section header with existing cookie %u", logTag_, cookie);
        return;
    }
    logf(kLog, log::Debug, "%s Got section header with cookie %u", logTag_, cookie);
    cookies_.sectionStarted(cookie);
    if (cookies_.samplesCount()) {
        // The device began the stream asked for, whether or not its answer came first.
        startResponseTimer_.cancel();
        watchLiveSilence();
    }
    transcoded_ = section.transcoded;
    // The pipeline can run inside queueElement(); what it throws stops here and does not reach the
    // connection.
    try {
        queueElement(StreamEvent{streamevent::NewSection, streamerror::NoError});
    } catch (const std::exception& e) {
        logf(kLog, log::Error, "%s Pipeline failed on a new section: %s", logTag_, e.what());
    }
}

// ---- Samples

bool RyxStreamRetriever::handleSample(MediaSamplePtr sample) {
    const auto self = holdSelf();
    try {
        return takeSample(std::move(sample));
    } catch (const std::exception& e) {
        // The sample is dropped; the stream goes on with the next one.
        logf(kLog, log::Error, "%s Sample dropped: %s", logTag_, e.what());
        return true;
    }
}

// Returns false only for a full queue, and before the sample is numbered, so that the connection
// can offer it again and it still counts once. Discarded samples return true: the connection is
// done with them.
bool RyxStreamRetriever::takeSample(MediaSamplePtr sample) {
    SampleInfo& info = sample->info;
    const auto trackId = static_cast<int32_t>(info.trackId);
    if (kLog.isEnabled(log::Spam)) {
        logf(kLog, log::Spam, "%s Received sample: %d, %s. Queue has %u elements, head is %s",
             logTag_, trackId, info.time.toString(), queue_.sampleCount(),
             queue_.headTimestamp().toString());
    }
    // These samples are not counted: the accepted start sets the numbering back to zero, and the
    // device counts its new stream from 1.
    if (!source_->isConnected() || !cookies_.samplesCount()) {
        logf(kLog, log::Debug,
             "%s Sample is from previous stream, discarding. (cookie is %u, expecting %u)", logTag_,
             cookies_.incomingCookie(), cookies_.requestCookie());
        return true;
    }
    // A sample of the current stream renews a watch that is running, but does not begin one.
    if (liveSilenceTimer_.isActive()) {
        watchLiveSilence();
    }
    if (tracks_.find(trackId) == nullptr) {
        logf(kLog, log::Notice, "%s Sample for unknown track %d, dropping", logTag_, trackId);
        // The device counted it: keep the numbering, and its window, with the device.
        ++sampleCount_;
        // Only with no samples queued. Were 5 and 6 still waiting and this one number 7, setting
        // lastAcknowledged_ to 7 would make acknowledge() skip both of them.
        if (queue_.sampleCount() == 0 && sendAck(sampleCount_)) {
            lastAcknowledged_ = sampleCount_;
        }
        return true;
    }
    if (queue_.sampleCount() >= kMaxInFlight) {
        logf(kLog, log::Notice, "%s Queued samples > max-in-flight (%u/%u)! Blocking source.",
             logTag_, queue_.sampleCount(), kMaxInFlight);
        // flushQueue() reads this flag and lets the connection go on once no sample is left in the
        // queue.
        blockedSender_ = true;
        return false;
    }
    reportTiming(*sample);
    logReceiveTiming(*sample);
    info.sessionId = sessionId_;
    if (replayFrom_) {
        // The device's stream goes on past the newest cached sample, and the replay
        // has yet to hand on the cached ones: this one joins the cache, so that the
        // replay hands it on after them, in its place.
        gopCache_.add(sample, ++sampleCount_, videoTrackId_, logTag_);
        return true;
    }

    std::optional<StreamGapInfo> gap;
    if (trackId == videoTrackId_) {
        // A zero threshold turns gap marking off. Otherwise the distance is measured along the
        // play direction: backwards from 150 s to 80 s is 70 s, not minus 70. A distance equal to
        // the threshold is a gap.
        if (gapThreshold_ != Duration()) {
            const Duration distance = curDirection_ == dir::Forwards
                                          ? info.time - lastVideoTimestamp_
                                          : lastVideoTimestamp_ - info.time;
            if (distance >= gapThreshold_) {
                gap = StreamGapInfo{lastVideoTimestamp_, info.time};
            }
        }
        lastVideoTimestamp_ = info.time;
    }

    MediaStreamElement element{nullptr, sample, ++sampleCount_};
    if (auto description = takeUnsentDescription(trackId)) {
        // With a gap the order is description, gap, sample, so the gap stands right before the
        // sample that ends it. The description then goes alone, with a null sample and number 0,
        // and is not acknowledged.
        if (gap) {
            gopCache_.clear();
            queueElement(MediaStreamElement{std::move(description), nullptr, 0});
        } else {
            element.metadata = std::move(description);
        }
    }
    if (gap) {
        queueElement(*gap);
    }
    queueElement(std::move(element));
    // Reached only if the pipeline did not throw. A sample it failed on keeps its number but is
    // not cached.
    gopCache_.add(sample, sampleCount_, videoTrackId_, logTag_);
    return true;
}

void RyxStreamRetriever::reportTiming(const MediaSample& sample) {
    const auto trackId = static_cast<int32_t>(sample.info.trackId);
    if (const auto* reporter = timingReporters_.find(trackId)) {
        // The reporter is held weakly: one its owner has released is passed over.
        if (const auto locked = reporter->lock()) {
            locked->frameReceived(sample.info.time, sample.info.clean);
        }
    }
}

void RyxStreamRetriever::logReceiveTiming(const MediaSample& sample) {
    if (!kTimingLog.isEnabled(log::Debug)) {
        return;
    }
    const Time now = reactor_->timeProvider()->now();
    // The first sample logged sets the offset, so its own jitter is 0. With an offset of 3 s, a
    // sample stamped 101 s that arrives at 104.02 s shows 20 ms.
    if (timingOffset_ == Duration()) {
        timingOffset_ = now - sample.info.time;
    }
    const int64_t jitterMs = (now - (sample.info.time + timingOffset_)).totalMicroseconds() / 1000;
    logf(kTimingLog, log::Debug, "%s Got sample %s, jitter %dms", logTag_, sample, jitterMs);
}

// ---- The queue in front of the source

void RyxStreamRetriever::queueElement(StreamPipelineElement element) {
    // Even with a free source the element goes through the queue, so it cannot overtake those
    // already waiting.
    queue_.pushBack(std::move(element));
    flushQueue();
}

void RyxStreamRetriever::flushQueue() {
    // The consumer may drop the last outside reference to the retriever from inside trySend();
    // this one keeps the members valid until the loop ends.
    const auto self = holdSelf();
    while (!queue_.empty()) {
        if (isNullElement(queue_.front())) {
            throw std::invalid_argument("null element sent to pipeline source");
        }
        if (!source_->canSend()) {
            break;
        }
        // The head is off the queue while the consumer runs, which may clear or
        // refill the queue; a cleared head is not put back.
        const uint64_t clearCount = queue_.clearCount();
        StreamPipelineElement head = queue_.takeFront();
        if (!source_->trySend(head)) {
            if (queue_.clearCount() == clearCount) {
                queue_.pushFront(std::move(head));
            }
            break;
        }
        // Acknowledged only once the source has taken it. Events, gaps and lone descriptions have
        // no sample, so nothing is sent for them.
        if (const auto* media = std::get_if<MediaStreamElement>(&head); media && media->sample) {
            acknowledge(*media);
        }
    }
    if (blockedSender_ && queue_.sampleCount() == 0) {
        postUnblock();
    }
}

void RyxStreamRetriever::postUnblock() {
    // One posted task serves the requests made until it runs.
    if (unblockPosted_) {
        return;
    }
    unblockPosted_ = true;
    // Posted, since a flush can run inside the connection's own call. The flag is cleared before
    // unblocking, because the connection may then offer its sample, be refused again and need
    // another post.
    reactor_->post(postToken_, [this] {
        const auto self = holdSelf();
        unblockPosted_ = false;
        unblockConnection();
    });
}

void RyxStreamRetriever::acknowledge(const MediaStreamElement& element) {
    // Replayed samples keep the numbers they had: after 40 acknowledged samples a replay of 21 to
    // 40 sends nothing, and the device's next one goes out as 41.
    if (element.sequenceNumber <= lastAcknowledged_) {
        if (kLog.isEnabled(log::Spam)) {
            logf(kLog, log::Spam,
                 "%s Not acknowledging already processed sample %u: %s (last ack %u)", logTag_,
                 element.sequenceNumber, *element.sample, lastAcknowledged_);
        }
        return;
    }
    if (kLog.isEnabled(log::Spam)) {
        logf(kLog, log::Spam, "%s Acknowledging sample %u: %s (last ack %u)", logTag_,
             element.sequenceNumber, *element.sample, lastAcknowledged_);
    }
    sendAck(element.sequenceNumber);
    lastAcknowledged_ = element.sequenceNumber;
}

bool RyxStreamRetriever::sendAck(uint64_t sequenceNumber) {
    if (!connection_ || !connection_->isConnected()) {
        return false;
    }
    try {
        connection_->handleSampleAck(
            ryx::SampleAck{static_cast<uint32_t>(sequenceNumber), cookies_.incomingCookie()});
        return true;
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "%s Acknowledgement not sent: %s", logTag_, e.what());
        return false;
    }
}

void RyxStreamRetriever::unblockConnection() {
    if (!unblockCallback_) {
        logf(kLog, log::Notice, "%s No unblock callback, can't unblock!", logTag_);
        return;
    }
    logf(kLog, log::Debug, "%s Unblocking RYX connection", logTag_);
    // Until the connection offers a sample again and it is refused, nothing is held.
    blockedSender_ = false;
    // The copy keeps the running delegate intact if the callback is replaced from inside it.
    const Delegate<void()> unblock = unblockCallback_;
    unblock();
}

}  // namespace quorvel
