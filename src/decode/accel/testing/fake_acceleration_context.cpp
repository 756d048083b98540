/*
 * Imitates a GPU device in software and reports its lifetime to a shared control object. The
 * constructor reads the control's settings once, then creates a real FFmpeg device whose free
 * callback keeps its own hold on the control, so the device count stays right even after the
 * acceleration context is gone. Uploading hides a reference to the software picture in the
 * surface's opaque_ref; downloading finds it there, checks it and copies the pixels out.
 */
#include "decode/accel/testing/fake_acceleration_context.h"

#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
}

namespace quorvel::ffmpeg::testing {

namespace {

// A DRM device context initialises from a descriptor alone and accelerates no
// decoder, so it is a real device reference that changes nothing in decoding.
constexpr AVHWDeviceType kDeviceType = AV_HWDEVICE_TYPE_DRM;
constexpr int kNoDescriptor = -1;
constexpr AVPixelFormat kSurfaceFormat = AV_PIX_FMT_DXVA2_VLD;
// H.264 bytes never hold a VP9 frame marker.
constexpr AVCodecID kRefusingDecoder = AV_CODEC_ID_VP9;
constexpr uint32_t kStashMark = 0x53544153;

// The CPU-side pixels of an uploaded picture, held by its opaque_ref.
struct Stash {
    uint32_t mark = kStashMark;
    AVFrame* picture = nullptr;
};

// Also accepts a stash whose clone failed, as av_frame_free takes a null frame.
void freeStash(void*, uint8_t* data) {
    auto* stash = reinterpret_cast<Stash*>(data);
    av_frame_free(&stash->picture);
    delete stash;
}

const Stash* stashOf(const AVFrame& surface) {
    // The size is compared before the mark is read, so a smaller foreign buffer is not read past
    // its end. A clone of an uploaded picture shares its opaque_ref and so passes too.
    if (surface.format != kSurfaceFormat || surface.opaque_ref == nullptr ||
        surface.opaque_ref->size != sizeof(Stash)) {
        return nullptr;
    }
    const auto* stash = reinterpret_cast<const Stash*>(surface.opaque_ref->data);
    return stash->mark == kStashMark ? stash : nullptr;
}

// Runs when FFmpeg drops the last reference to a fake device.
void freeDevice(AVHWDeviceContext* context) {
    auto* control = static_cast<std::shared_ptr<FakeAccelerationControl>*>(context->user_opaque);
    (*control)->liveDevicesChanged(-1);
    delete control;
}

}  // namespace

FakeAccelerationContext::FakeAccelerationContext(std::shared_ptr<FakeAccelerationControl> control)
    : control_(std::move(control)) {
    const FakeAccelerationControl::Settings settings = control_->settings();
    if (settings.creationFailure) {
        throw std::runtime_error(*settings.creationFailure);
    }
    firstPacketFailure_ = settings.firstPacketFailure;

    device_ = av_hwdevice_ctx_alloc(kDeviceType);
    if (device_ == nullptr) {
        throw std::runtime_error("Failed to allocate hardware device context");
    }
    auto* context = reinterpret_cast<AVHWDeviceContext*>(device_->data);
    context->user_opaque = new std::shared_ptr<FakeAccelerationControl>(control_);
    context->free = freeDevice;
    // Counted as soon as the callback that subtracts it is in place: if initialisation of a first
    // device fails, the unref below runs freeDevice and the count goes from 1 back to 0.
    control_->liveDevicesChanged(1);
    static_cast<AVDRMDeviceContext*>(context->hwctx)->fd = kNoDescriptor;
    const int initialised = av_hwdevice_ctx_init(device_);
    if (initialised < 0) {
        av_buffer_unref(&device_);
        throw std::runtime_error("Failed to initialize hardware device context: " +
                                 std::to_string(initialised));
    }
    control_->liveContextsChanged(1);
}

FakeAccelerationContext::~FakeAccelerationContext() {
    av_buffer_unref(&device_);
    control_->liveContextsChanged(-1);
}

AVBufferRef* FakeAccelerationContext::getDeviceRef() {
    return av_buffer_ref(device_);
}

AVPixelFormat FakeAccelerationContext::getPixelFormat() const {
    return kSurfaceFormat;
}

const AVCodec* FakeAccelerationContext::findDecoder(mtype::MediaType type,
                                                    mtype::CodecType codec) const {
    if (type != mtype::Video || codec != mtype::H264) {
        return nullptr;
    }
    return avcodec_find_decoder(firstPacketFailure_ ? kRefusingDecoder : AV_CODEC_ID_H264);
}

uint64_t FakeAccelerationContext::extraHardwareFrames() const {
    return 0;
}

std::string FakeAccelerationContext::deviceName() const {
    return {};
}

AVFrame* FakeAccelerationContext::upload(const AVFrame& picture) const {
    AVFrame* surface = av_frame_alloc();
    auto* stash = new Stash;
    // For a reference-counted picture the clone shares its buffers, so no pixels are copied, yet
    // they survive the caller freeing its frame.
    stash->picture = av_frame_clone(&picture);
    AVBufferRef* holder =
        av_buffer_create(reinterpret_cast<uint8_t*>(stash), sizeof(Stash), freeStash, nullptr, 0);
    if (holder == nullptr) {
        freeStash(nullptr, reinterpret_cast<uint8_t*>(stash));
    }
    // A null holder must be tested before stash->picture, since the stash has then already been
    // freed above. In the other failures, dropping the holder frees the stash.
    if (surface == nullptr || holder == nullptr || stash->picture == nullptr ||
        av_frame_copy_props(surface, &picture) < 0) {
        av_buffer_unref(&holder);
        av_frame_free(&surface);
        return nullptr;
    }
    // The copied properties may include the source's own opaque_ref, which must be dropped before
    // its place is taken.
    av_buffer_unref(&surface->opaque_ref);
    surface->opaque_ref = holder;
    surface->format = kSurfaceFormat;
    surface->width = picture.width;
    surface->height = picture.height;
    return surface;
}

int FakeAccelerationContext::download(const AVFrame& surface, AVFrame* destination) {
    const Stash* stash = stashOf(surface);
    if (stash == nullptr) {
        return AVERROR(EINVAL);
    }
    // av_frame_get_buffer sizes the planes from these three fields, so they come first.
    destination->format = stash->picture->format;
    destination->width = stash->picture->width;
    destination->height = stash->picture->height;
    int result = av_frame_get_buffer(destination, 0);
    if (result >= 0) {
        result = av_frame_copy(destination, stash->picture);
    }
    if (result >= 0) {
        result = av_frame_copy_props(destination, stash->picture);
    }
    // A failure part way leaves the caller an empty frame again, not one with half-filled planes.
    if (result < 0) {
        av_frame_unref(destination);
    }
    return result;
}

}  // namespace quorvel::ffmpeg::testing
