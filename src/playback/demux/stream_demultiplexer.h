#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clients/pipeline/stream_pipeline_element.h"
#include "decode/codecs/track_info.h"
#include "foundation/base/async_handle.h"
#include "foundation/diag/diagnostics_provider.h"

namespace quorvel {

// Splits the one element sequence of a stream into one output source per track,
// keyed by the device's track id, and tells its observer what concerns the stream
// as a whole. It takes an element from its input only while every track can accept
// one, so one full track stops the whole stream and nothing queues here.
//
// Reactor thread only. The observer and the demultiplexer may each be destroyed
// from inside any callback the demultiplexer makes; a call already under way then
// stops without touching either.
class StreamDemultiplexer : public DiagnosticsProvider {
public:
    // Track ids run from 1 to this.
    static constexpr int32_t kMaxTrackId = 32;

    // Told of new sections, track descriptions, live status and the stream's end or
    // error. The demultiplexer holds a plain pointer but checks the observer's own
    // liveness token before every call, so an observer may die at any time.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onNewSection() = 0;
        // May create the track through getTrackSource; the element that carried
        // the description then reaches it.
        virtual void handleTrackInfo(int32_t trackId, const TrackInfo& info) = 0;
        virtual void onLiveStatus(const LiveStatus& status) = 0;
        // Events other than NewSection, while no track exists.
        virtual void onStreamEvent(const StreamEvent& event) = 0;

        AsyncStub livenessStub() const { return liveness_.getStub(); }

    private:
        AsyncHandle liveness_;
    };

    // One track's output, held only by its slot.
    class TrackHandler {
    public:
        TrackHandler(StreamDemultiplexer* owner, int32_t trackId);
        ~TrackHandler();
        TrackHandler(const TrackHandler&) = delete;
        TrackHandler& operator=(const TrackHandler&) = delete;

        int32_t trackId() const { return trackId_; }
        const std::shared_ptr<StreamPipelineSource>& source() const { return source_; }

    private:
        int32_t trackId_;
        std::shared_ptr<StreamPipelineSource> source_;
    };

    StreamDemultiplexer();
    ~StreamDemultiplexer() override;
    StreamDemultiplexer(const StreamDemultiplexer&) = delete;
    StreamDemultiplexer& operator=(const StreamDemultiplexer&) = delete;

    // Null clears it.
    void setObserver(Observer* observer);
    void setLogTag(const std::string& logTag) { logTag_ = logTag; }
    const std::string& logTag() const { return logTag_; }

    // The end the retriever's source is connected to.
    std::weak_ptr<StreamPipelineSink> getInputSink() const { return input_; }
    // The track's source, created on first use. Throws std::out_of_range "Key out of
    // range" for an id outside 1 to kMaxTrackId.
    std::weak_ptr<StreamPipelineSource> getTrackSource(int32_t trackId);
    // Drops the element waiting in the input, which wakes the retriever.
    void clearInput();
    // Moves at most one element from the input to its tracks; runs whenever the
    // input receives one and whenever a track's consumer has emptied its sink.
    void processInput();

    // "sink", "tracks" (each "trackId" and "source", in id order) and "logTag".
    void writeDiagnostics(JsonBuilder& builder) override;

private:
    struct TrackSlot {
        bool used = false;
        int32_t trackId = 0;
        std::shared_ptr<TrackHandler> handler;
    };
    // Routing targets besides a track id.
    static constexpr int32_t kNoTrack = 0;
    static constexpr int32_t kAllTracks = -1;

    class ElementVisitor;

    static bool isTrackId(int64_t id) { return id >= 1 && id <= kMaxTrackId; }
    TrackSlot& slot(int32_t trackId);
    void addTrack(int32_t trackId);
    // The first used slot whose track cannot take an element, or null.
    const TrackSlot* firstBlockedTrack() const;
    // The observer while it lives, else null.
    Observer* liveObserver() const;
    // Stops once `alive` says a consumer destroyed this demultiplexer.
    void route(const StreamPipelineElement& element, int32_t target, const AsyncStub& alive);
    void sendToTrack(const TrackSlot& slot, const StreamPipelineElement& element);

    std::shared_ptr<StreamPipelineSink> input_;
    std::array<TrackSlot, kMaxTrackId> tracks_;
    size_t trackCount_ = 0;
    Observer* observer_ = nullptr;
    AsyncStub observerAlive_;
    std::string logTag_;
    AsyncHandle liveness_;
};

}  // namespace quorvel
