/*
 * Joins a stream controller to a display and, when there is a sound device, to an audio output.
 * The video renderer lives as long as the stream, while initRenderController builds render
 * controllers around the renderers and registers them by media type. Changes to those controllers
 * happen under the reactor lock, which keeps them apart from the reactor's own work.
 */
#include "bridge/display/native_video_stream.h"

#include <mutex>
#include <utility>

#include "bridge/context/native_context.h"
#include "bridge/context/tarvo_decoder_factory.h"
#include "foundation/reactor/reactor.h"
#include "playback/control/generic_render_controller.h"
#include "playback/stream/generic_stream_controller.h"
#include "present/audio/audio_renderer.h"
#include "present/audio/direct_sound_output_device.h"
#include "present/video/video_display.h"
#include "present/video/video_renderer.h"

namespace quorvel {

namespace {

constexpr int32_t kVideoMediaType = 1;
constexpr int32_t kAudioMediaType = 2;

}  // namespace

NativeVideoStream::NativeVideoStream(std::shared_ptr<NativeContext> context,
                                     std::shared_ptr<VideoDisplay> display)
    : context_(std::move(context)),
      display_(std::move(display)),
      renderer_(std::make_shared<VideoRenderer>(context_->getReactor(), display_)) {}

NativeVideoStream::~NativeVideoStream() {
    const auto reactor = context_->getReactor();
    const std::lock_guard lock(*reactor);
    // Releasing here, not in the implicit member destruction after this body, keeps the teardown
    // under the lock; users go before what they use, controller before renderer before display.
    videoController_.reset();
    renderer_.reset();
    display_.reset();
    audioController_.reset();
    audioRenderer_.reset();
}

void NativeVideoStream::initRenderController(GenericStreamController& controller,
                                             bool audioEnabled) {
    // Callers may already hold this lock, so it has to allow the same thread to take it again.
    const auto reactor = context_->getReactor();
    const std::lock_guard lock(*reactor);
    const auto decoders = context_->getDecoderFactory();
    videoController_ = std::make_shared<GenericRenderController>(reactor, renderer_, decoders);
    controller.addRenderController(kVideoMediaType, videoController_);
    const auto sound = context_->getDirectSoundDevice();
    // Without a sound device the stream is video only, and setAudioEnabled then finds no
    // controller to switch.
    if (!sound) {
        return;
    }
    auto output = std::make_shared<DirectSoundOutputDevice>(reactor, sound,
                                                            DirectSoundOutputDevice::kGlobalFocus);
    audioRenderer_ = std::make_shared<AudioRenderer>(reactor, std::move(output));
    audioController_ = std::make_shared<GenericRenderController>(reactor, audioRenderer_, decoders);
    // Set before the controller joins the stream, so audio starts out in the requested state.
    audioController_->setEnabled(audioEnabled);
    controller.addRenderController(kAudioMediaType, audioController_);
}

void NativeVideoStream::resetRenderController() {
    const auto reactor = context_->getReactor();
    const std::lock_guard lock(*reactor);
    videoController_.reset();
    display_->clearCurrentFrame();
}

void NativeVideoStream::setAudioEnabled(bool enabled) {
    const auto reactor = context_->getReactor();
    const std::lock_guard lock(*reactor);
    if (audioController_) {
        audioController_->setEnabled(enabled);
    }
}

void NativeVideoStream::setMaxRenderDelay(Duration delay) {
    renderer_->setMaxRenderDelay(delay);
}

}  // namespace quorvel
