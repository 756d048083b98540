/*
 * Moves stream elements on one at a time, driven by ready callbacks instead of a loop of its own.
 * The input and every track source call the same processInput, which looks for a blocked track,
 * empties the input, lets a visitor inform the observer and choose a target, and then routes the
 * element. Tracks live in a fixed table that the visitor's target id indexes. Observers and
 * consumers run inside these calls and may destroy the object, so a liveness stub taken beforehand
 * is asked before its members are used again.
 */
#include "playback/demux/stream_demultiplexer.h"

#include <stdexcept>
#include <variant>

#include "foundation/base/delegate.h"
#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("streamdemux");

void writeObject(JsonBuilder& builder, const char* name, DiagnosticsProvider& provider) {
    JsonBuilder member = builder.addNewField(name);
    member.makeObject();
    provider.writeDiagnostics(member);
}

}  // namespace

// Tells the observer what an element says about the whole stream and yields where
// it goes: a track id, kNoTrack or kAllTracks. An observer call may destroy the
// demultiplexer, so nothing of it is touched after one.
class StreamDemultiplexer::ElementVisitor {
public:
    explicit ElementVisitor(StreamDemultiplexer& owner) : owner_(owner) {}

    int32_t operator()(const MediaStreamElement& element) const {
        if (element.metadata) {
            return describeTrack(*element.metadata);
        }
        // With neither a description nor a sample there is no track id to go by, so the element
        // goes to every track.
        if (!element.sample) {
            return kAllTracks;
        }
        const uint32_t trackId = element.sample->info.trackId;
        // The range check comes before the cast: an unsigned id of 4294967295 would become -1,
        // which is kAllTracks.
        if (!isTrackId(trackId)) {
            logf(kLog, log::Debug, "%s Dropping sample of track %d, outside 1 to %d",
                 owner_.logTag_, trackId, kMaxTrackId);
            return kNoTrack;
        }
        return static_cast<int32_t>(trackId);
    }
    int32_t operator()(const StreamGapInfo&) const { return kAllTracks; }
    int32_t operator()(const StreamEvent& event) const {
        // A new section is announced in any case, other events only while no track exists to carry
        // them. The target is a constant, so returning it is possible even if the observer
        // destroyed the owner.
        if (Observer* observer = owner_.liveObserver()) {
            if (event.type == streamevent::NewSection) {
                observer->onNewSection();
            } else if (owner_.trackCount_ == 0) {
                observer->onStreamEvent(event);
            }
        }
        return kAllTracks;
    }
    int32_t operator()(const LiveStatus& status) const {
        if (Observer* observer = owner_.liveObserver()) {
            observer->onLiveStatus(status);
        }
        return kAllTracks;
    }

private:
    // The observer would enter an id outside the table and throw into the event
    // loop, so such a description goes nowhere.
    int32_t describeTrack(const TrackMetadata& metadata) const {
        const int32_t trackId = metadata.trackId;
        if (!isTrackId(trackId)) {
            logf(kLog, log::Debug, "%s Dropping description of track %d, outside 1 to %d",
                 owner_.logTag_, trackId, kMaxTrackId);
            return kNoTrack;
        }
        // The observer may add the track during this call, so routing looks the slot up only
        // afterwards. The id returned is a local copy.
        if (Observer* observer = owner_.liveObserver()) {
            observer->handleTrackInfo(trackId, metadata.trackInfo);
        }
        return trackId;
    }

    StreamDemultiplexer& owner_;
};

StreamDemultiplexer::TrackHandler::TrackHandler(StreamDemultiplexer* owner, int32_t trackId)
    : trackId_(trackId), source_(std::make_shared<StreamPipelineSource>()) {
    source_->setReadyCallback(makeDelegate<&StreamDemultiplexer::processInput>(owner));
}

// The consumer may still hold the source for a moment; it must not call back.
StreamDemultiplexer::TrackHandler::~TrackHandler() {
    source_->setReadyCallback({});
}

StreamDemultiplexer::StreamDemultiplexer() : input_(std::make_shared<StreamPipelineSink>()) {
    input_->setReadyCallback(makeDelegate<&StreamDemultiplexer::processInput>(this));
}

// The input is shared and may outlive this object, so its callback, which holds a plain pointer,
// is removed. The track handlers do the same for their sources.
StreamDemultiplexer::~StreamDemultiplexer() {
    input_->setReadyCallback({});
}

// The stub is taken together with the pointer, so liveObserver can tell a dead observer without
// dereferencing it.
void StreamDemultiplexer::setObserver(Observer* observer) {
    observer_ = observer;
    observerAlive_ = observer != nullptr ? observer->livenessStub() : AsyncStub();
}

StreamDemultiplexer::Observer* StreamDemultiplexer::liveObserver() const {
    return observerAlive_.canCall() ? observer_ : nullptr;
}

std::weak_ptr<StreamPipelineSource> StreamDemultiplexer::getTrackSource(int32_t trackId) {
    TrackSlot& track = slot(trackId);
    if (!track.used) {
        addTrack(trackId);
    }
    return track.handler->source();
}

// Ids start at 1 and the table at 0: id 1 is entry 0 and id 32 is entry 31.
StreamDemultiplexer::TrackSlot& StreamDemultiplexer::slot(int32_t trackId) {
    if (!isTrackId(trackId)) {
        throw std::out_of_range("Key out of range");
    }
    return tracks_[static_cast<size_t>(trackId - 1)];
}

// Slots are not freed again, so the count only grows, and after the first track stream events no
// longer go to the observer.
void StreamDemultiplexer::addTrack(int32_t trackId) {
    TrackSlot& track = slot(trackId);
    if (track.used) {
        throw std::logic_error("Key already exists");
    }
    track = TrackSlot{true, trackId, std::make_shared<TrackHandler>(this, trackId)};
    ++trackCount_;
}

void StreamDemultiplexer::clearInput() {
    input_->discard();
}

void StreamDemultiplexer::processInput() {
    // Checked before the input is touched, so a blocked element stays there until the track's
    // source calls back. Without any track nothing blocks, and elements are still taken.
    if (const TrackSlot* blocked = firstBlockedTrack()) {
        logf(kLog, log::Debug, "%s Track %d is blocked", logTag_, blocked->trackId);
        return;
    }
    if (!input_->hasInput()) {
        logf(kLog, log::Debug, "%s Sink is empty, nothing to do", logTag_);
        return;
    }
    // The element is copied out before the discard, since emptying the input wakes the sender. The
    // copy also stays valid if a callback destroys this object.
    const StreamPipelineElement element = input_->element();
    input_->discard();
    const AsyncStub alive = liveness_.getStub();
    const int32_t target = std::visit(ElementVisitor(*this), element);
    if (alive.canCall()) {
        route(element, target, alive);
    }
}

const StreamDemultiplexer::TrackSlot* StreamDemultiplexer::firstBlockedTrack() const {
    for (const TrackSlot& track : tracks_) {
        if (track.used && !track.handler->source()->canSend()) {
            return &track;
        }
    }
    return nullptr;
}

void StreamDemultiplexer::route(const StreamPipelineElement& element, int32_t target,
                                const AsyncStub& alive) {
    if (target == kAllTracks) {
        for (const TrackSlot& track : tracks_) {
            if (!track.used) {
                continue;
            }
            logf(kLog, log::Debug, "%s Forwarding element to all tracks", logTag_);
            sendToTrack(track, element);
            // The table being walked belongs to this object, so the loop must not advance once a
            // consumer has destroyed it.
            if (!alive.canCall()) {
                return;
            }
        }
        return;
    }
    if (target == kNoTrack) {
        return;
    }
    // The visitor has checked the range, so the lookup can't throw here; a valid id whose track
    // nobody created is dropped.
    const TrackSlot& track = slot(target);
    if (!track.used) {
        logf(kLog, log::Debug, "%s Dropping element of unknown track %d", logTag_, target);
        return;
    }
    logf(kLog, log::Debug, "%s Forwarding element to track %d", logTag_, target);
    sendToTrack(track, element);
}

// Every sink was found empty before the element was taken, so the result of the
// hand-over says nothing new and is not looked at.
void StreamDemultiplexer::sendToTrack(const TrackSlot& track,
                                      const StreamPipelineElement& element) {
    if (isNullElement(element)) {
        throw std::invalid_argument("null element sent to pipeline source");
    }
    // The consumer runs inside the hand-over and may destroy this demultiplexer
    // and with it the source.
    const std::shared_ptr<StreamPipelineSource> source = track.handler->source();
    source->trySend(element);
}

void StreamDemultiplexer::writeDiagnostics(JsonBuilder& builder) {
    writeObject(builder, "sink", *input_);
    JsonBuilder tracks = builder.addNewField("tracks");
    tracks.makeArray();
    for (const TrackSlot& track : tracks_) {
        if (!track.used) {
            continue;
        }
        JsonBuilder item = tracks.addNewItem();
        item.makeObject();
        item.addField("trackId", track.trackId);
        writeObject(item, "source", *track.handler->source());
    }
    builder.addField("logTag", logTag_);
}

}  // namespace quorvel
