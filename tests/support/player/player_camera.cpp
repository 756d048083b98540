/*
 * Wires one camera's playback chain and reads its figures. Data goes from the socket client
 * through the retriever and stream controller to a render controller per track; decoded video then
 * passes the watch and the renderer to the display. The display's pulls start here, while the
 * stream itself is started through the controller by whoever holds it. Speed is known only if
 * checkSpeed() is called between the start and figures().
 */
#include "tests/support/player/player_camera.h"

#include <string>
#include <utility>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/asio_reactor.h"
#include "playback/control/generic_render_controller.h"
#include "playback/stream/generic_stream_controller.h"
#include "playback/timing/playback_speed_monitor.h"
#include "present/headless/headless_display.h"
#include "present/video/video_renderer.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/player/timing_tap.h"

namespace quorvel {

PlayerCamera::PlayerCamera(std::shared_ptr<AsioReactor> reactor,
                           std::shared_ptr<DecoderFactory> decoders,
                           std::shared_ptr<SamplePool> samples, const SocketAddress& device,
                           uint32_t number, std::shared_ptr<Renderer> audio)
    : reactor_(std::move(reactor)), number_(number) {
    // Number 1 gives "camera-1", which serves both as the retriever's name and as the host in its
    // URI.
    const std::string name = "camera-" + std::to_string(number);
    auto client = std::make_shared<SocketRyxConnectClient>(
        reactor_, std::make_shared<AsioSocketFactory>(reactor_), std::move(samples), device);
    auto retriever =
        std::make_shared<RyxStreamRetriever>(reactor_, std::move(client), name, "main",
                                             Uri("rtsp://" + name + "/main"), RetrieverSettings{});
    display_ = std::make_shared<HeadlessDisplay>(reactor_);
    renderer_ = std::make_shared<VideoRenderer>(reactor_, display_);
    watch_ = std::make_shared<FrameWatch>(reactor_->timeProvider(), renderer_);
    // The renderer made itself the display's source; the watch goes between them.
    display_->setFrameSource(watch_.get());
    // Video is rendered into the watch, not straight into the renderer, so the watch sees frames
    // both as they are taken and as they are shown.
    video_ = std::make_shared<GenericRenderController>(reactor_, watch_, decoders);
    audio_ = std::make_shared<GenericRenderController>(reactor_, std::move(audio), decoders);
    // The number is the sync id here, and figures() looks up the newest received time under the
    // same number.
    controller_ = std::make_shared<GenericStreamController>(reactor_, std::move(retriever), number);
    controller_->addRenderController(mtype::Video, video_);
    controller_->addRenderController(mtype::Audio, audio_);
}

PlayerCamera::~PlayerCamera() {
    stop();
    // The display holds a plain pointer to the watch, and watch_ is destroyed before display_, so
    // the pointer is taken back first.
    display_->setFrameSource(nullptr);
}

void PlayerCamera::start() {
    display_->start();
}

void PlayerCamera::stop() {
    controller_->stop();
    display_->stop();
}

MediaFramePtr PlayerCamera::currentFrame() const {
    return display_->getCurrentFrame();
}

void PlayerCamera::checkSpeed() {
    const std::shared_ptr<RenderClock>& clock = watch_->renderClock();
    // Compares clock identity, not time. Holding the old clock in speedClock_ keeps its address
    // from being reused by a new one, and a new clock starts a fresh measurement.
    if (clock != speedClock_) {
        speedClock_ = clock;
        speed_ = clock ? std::make_unique<PlaybackSpeedMonitor>(reactor_->timeProvider(), clock)
                       : nullptr;
    }
    if (speed_) {
        speed_->check();
    }
}

StreamFigures PlayerCamera::figures(const TimingTap& timing) const {
    StreamFigures figures;
    const FrameWatch::Counts& counts = watch_->counts();
    figures.shown = counts.shown;
    figures.late = counts.late;
    figures.dropped = counts.dropped;
    const Time newest = timing.newestReceived(number_);
    // Both ends are needed: with 10.5 s newest received and 10.2 s on screen, the buffer is 0.3 s.
    // Before either is known the figure stays empty.
    if (newest.isValid() && watch_->lastShownStamp().isValid()) {
        figures.buffer = newest - watch_->lastShownStamp();
    }
    if (counts.shown > 0 && controller_->isLive()) {
        figures.latency = watch_->lastStampAge();
    }
    // An average of zero or less is treated as not measured yet and leaves the figure empty.
    if (speed_ && speed_->getAverageSpeed() > 0) {
        figures.speed = speed_->getAverageSpeed();
    }
    return figures;
}

}  // namespace quorvel
