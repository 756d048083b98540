#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/net/socket_address.h"
#include "tests/support/player/frame_watch.h"
#include "tests/support/player/stream_figures.h"

namespace quorvel {

class DecoderFactory;
class GenericRenderController;
class GenericStreamController;
class HeadlessDisplay;
class PlaybackSpeedMonitor;
class Renderer;
class AsioReactor;
class SamplePool;
class TimingTap;
class VideoRenderer;

// One camera played end to end: a stream retriever over a socket connection to the
// device, the stream controller with its demultiplexer and track buffers, a render
// controller per track decoding on the shared pool, and the video shown on a
// headless display through a frame watch. Audio goes to `audio` when there is one;
// otherwise it is taken by its clock, not played.
// The caller puts the stream controller in its playback group.
//
// Reactor thread only; make, start, stop and destroy it there.
class PlayerCamera {
public:
    // `number` counts from 1; it names the camera and is its sync id.
    PlayerCamera(std::shared_ptr<AsioReactor> reactor, std::shared_ptr<DecoderFactory> decoders,
                 std::shared_ptr<SamplePool> samples, const SocketAddress& device, uint32_t number,
                 std::shared_ptr<Renderer> audio = nullptr);
    ~PlayerCamera();
    PlayerCamera(const PlayerCamera&) = delete;
    PlayerCamera& operator=(const PlayerCamera&) = delete;

    // The display's pulls.
    void start();
    // The stream and the pulls; what is on screen stays.
    void stop();

    uint32_t number() const { return number_; }
    const std::shared_ptr<GenericStreamController>& controller() const { return controller_; }
    const FrameWatch& watch() const { return *watch_; }
    void setShownObserver(FrameWatch::ShownObserver observer) {
        watch_->setShownObserver(std::move(observer));
    }
    // The frame on screen; may be empty.
    MediaFramePtr currentFrame() const;

    // Takes one speed measurement; call it at a steady interval.
    void checkSpeed();
    StreamFigures figures(const TimingTap& timing) const;

private:
    const std::shared_ptr<AsioReactor> reactor_;
    const uint32_t number_;
    std::shared_ptr<HeadlessDisplay> display_;
    std::shared_ptr<VideoRenderer> renderer_;
    std::shared_ptr<FrameWatch> watch_;
    std::shared_ptr<GenericRenderController> video_;
    std::shared_ptr<GenericRenderController> audio_;
    std::shared_ptr<GenericStreamController> controller_;
    // Over the clock the video plays on; made again when that changes.
    std::unique_ptr<PlaybackSpeedMonitor> speed_;
    std::shared_ptr<RenderClock> speedClock_;
};

}  // namespace quorvel
