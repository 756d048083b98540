#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor_timer.h"
#include "playback/render/renderer.h"
#include "present/audio/audio_input_stream.h"

namespace quorvel {

class AudioOutputDevice;
class Reactor;
class RegionWriter;

// The renderer of one stream's audio track, and the input stream its output device
// pulls from. It queues decoded audio frames, decides from the render clock when
// each sample must be heard, and writes 16-bit interleaved PCM into the device's
// ring so that every sample lands at the position that will be played at its clock
// time: late audio is skipped, early audio preceded by silence, a short supply
// padded with silence. Drift is corrected only when every offset measured over an
// interval agrees in sign and the average is large enough.
//
// Reactor thread only; there is no audio thread and no lock. Posted work and the
// prune timer die with the renderer.
class AudioRenderer : public Renderer, public AudioInputStream {
public:
    // Registers itself as the device's input stream; the destructor stops the
    // device and takes itself back.
    AudioRenderer(std::shared_ptr<Reactor> reactor, std::shared_ptr<AudioOutputDevice> device);
    ~AudioRenderer() override;

    void writeDiagnostics(JsonBuilder& builder) override;
    void clear() override;
    void setRenderHandler(RenderHandler* handler) override;
    void clearRenderHandler() override;
    void setRenderClock(const std::shared_ptr<RenderClock>& clock) override;
    void clearRenderClock() override;
    // `immediate` is ignored: audio is always aligned to the clock.
    bool render(const RenderElement& element, bool immediate) override;
    void setEnabled(bool enabled) override;
    Time getCurrentTime() override;
    Duration getRenderLatency() override;
    void onClockChanged() override;
    void setLogTag(const std::string& tag) override;

    size_t read(std::span<const MutableBuffer> regions, size_t minBytes,
                uint64_t position) override;
    void onOutputStopped() override;

private:
    void processOutput();
    void postProcessOutput();
    void pruneQueue();
    void stopDevice();
    // What stopping the device forgets of the alignment.
    void forgetAlignment();
    void startDevice(const MediaFrame& frame);
    void updatePlayTimeMapping();
    // Sample frames by which the frame's first sample lies after `position`
    // (negative: late); 0 while the offsets are still being collected.
    int32_t computeSampleOffset(const MediaFrame& frame, uint64_t position, bool force);
    void copySamples(const MediaFrame& frame, uint64_t first, uint64_t count,
                     RegionWriter& out) const;
    void popFront();
    bool shouldPlay() const;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AudioOutputDevice> device_;
    std::shared_ptr<RenderClock> clock_;
    RenderHandler* handler_ = nullptr;
    ReactorTimer pruneTimer_;
    Duration adjustInterval_;
    Duration adjustThreshold_;
    std::deque<RenderElement> queue_;
    uint64_t maxQueueLength_;
    bool enabled_ = true;
    bool deviceStarted_ = false;
    Time playTimeBase_;
    uint32_t sampleRate_ = 0;
    uint32_t numChannels_ = 0;
    uint64_t bytesPerTick_ = 0;
    uint64_t frameReadPos_ = 0;
    bool blockedSender_ = false;
    Time renderTimeBase_;
    uint64_t renderTimeBasePos_ = 0;
    AsyncHandle handle_;
    std::vector<int32_t> sampleOffsets_;
    Time lastAdjustTime_;
    bool catchingUp_ = false;
    std::string logTag_;
};

}  // namespace quorvel
