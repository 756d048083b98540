/*
 * Holds one current frame for a host that polls. tryGetNewFrame pulls from the attached source,
 * getCurrentFrameSize tells how large a buffer must be, and getCurrentFrame converts into it.
 * mutex_ guards the source and the frame, converterMutex_ the converter. The frame may change
 * between the size call and the conversion, so a host with several polling threads must expect a
 * buffer that has become too small.
 */
#include "present/display/user_display.h"

#include <stdexcept>
#include <utility>

#include "decode/convert/frame_converter.h"
#include "decode/frames/frame_format.h"
#include "present/video/render_frame_source.h"

namespace quorvel {

UserDisplay::UserDisplay(std::shared_ptr<FrameConverter> converter)
    : converter_(std::move(converter)) {
    // Tests the member, as the parameter has been moved from; later calls use converter_ without a
    // check.
    if (!converter_) {
        throw std::invalid_argument("No frame converter");
    }
}

bool UserDisplay::canDisplay(const MediaFrame& frame) {
    return frame.getFormat() == frameformat::I420 && frame.getBufferCount() == 3;
}

void UserDisplay::setFrameSource(RenderFrameSource* source) {
    std::lock_guard lock(mutex_);
    source_ = source;
}

MediaFramePtr UserDisplay::getCurrentFrame() {
    std::lock_guard lock(mutex_);
    return currentFrame_;
}

void UserDisplay::clearCurrentFrame() {
    std::lock_guard lock(mutex_);
    currentFrame_.reset();
}

bool UserDisplay::tryGetNewFrame() {
    std::lock_guard lock(mutex_);
    if (!source_) {
        return false;
    }
    MediaFramePtr frame = source_->getFrame(Time());
    if (!frame) {
        return false;
    }
    currentFrame_ = std::move(frame);
    return true;
}

uint64_t UserDisplay::getCurrentFrameSize(uint32_t pixelFormat) {
    std::lock_guard lock(mutex_);
    if (!currentFrame_) {
        return 0;
    }
    // Taken inside mutex_. getCurrentFrame releases mutex_ before it takes this one, so the two
    // are not held in opposite orders.
    std::lock_guard converting(converterMutex_);
    return converter_->getFrameSize(currentFrame_->getWidth(), currentFrame_->getHeight(),
                                    pixelFormat);
}

bool UserDisplay::getCurrentFrame(uint32_t pixelFormat, FrameInfo& info, void* buffer,
                                  uint64_t size) {
    // Pixels and info both come from this one reference, even if another thread pulls or clears
    // meanwhile.
    const MediaFramePtr frame = getCurrentFrame();
    if (!frame) {
        return false;
    }
    {
        std::lock_guard converting(converterMutex_);
        converter_->convert(frame, pixelFormat, static_cast<uint8_t*>(buffer), size);
    }
    info = {frame->getSampleInfo().time, frame->getWidth(), frame->getHeight()};
    return true;
}

}  // namespace quorvel
