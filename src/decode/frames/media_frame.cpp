/*
 * Turns the values gathered by a builder into a reference-counted frame and measures the audio a
 * frame holds. The builder enforces the buffer limit and the plane sizes, so a frame copies its
 * buffer list unchecked. Frame objects come either from a shared free list or from storage the
 * caller supplies, and the frame's deleter has to match that choice. The setters work only until a
 * second reference exists.
 */
#include "decode/frames/media_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "decode/frames/frame_format.h"
#include "foundation/reactor/handler_memory.h"

namespace quorvel {
namespace {

constexpr uint64_t kS16Bytes = 2;
constexpr uint64_t kFloatBytes = 4;
// 2^-15: one step of a 16-bit sample at full scale 1.0.
constexpr float kS16Scale = 1.0f / 32768.0f;

float s16Peak(const MediaDataBuffer& plane, uint64_t samples) {
    // The peak is an int because the magnitude of -32768 does not fit in 16 bits: 32768 * 2^-15
    // gives exactly 1.0, while 32767 stays just below.
    int peak = 0;
    for (uint64_t i = 0; i < samples; ++i) {
        int16_t value;
        // Plane bytes need not be aligned for the sample type, so each sample is copied out
        // instead of read through a cast pointer.
        std::memcpy(&value, plane.data + i * kS16Bytes, sizeof value);
        peak = std::max(peak, std::abs(static_cast<int>(value)));
    }
    return static_cast<float>(peak) * kS16Scale;
}

float floatPeak(const MediaDataBuffer& plane, uint64_t samples) {
    float peak = 0.0f;
    for (uint64_t i = 0; i < samples; ++i) {
        float value;
        std::memcpy(&value, plane.data + i * kFloatBytes, sizeof value);
        // A NaN sample compares false inside std::max and leaves the peak as it was.
        peak = std::max(peak, std::fabs(value));
    }
    return peak;
}

}  // namespace

// Members without a builder value keep their defaults, so a new frame starts with a count of 0 and
// no custom data.
MediaFrame::MediaFrame(const Builder& builder)
    : deleter_(builder.deleter_),
      mediaType_(builder.mediaType_),
      format_(builder.format_),
      buffers_(builder.buffers_),
      bufferCount_(builder.bufferCount_),
      width_(builder.width_),
      height_(builder.height_),
      sampleRate_(builder.sampleRate_),
      channels_(builder.channels_),
      cropTop_(builder.cropTop_),
      cropBottom_(builder.cropBottom_),
      cropLeft_(builder.cropLeft_),
      cropRight_(builder.cropRight_) {}

const MediaDataBuffer& MediaFrame::getBuffer(uint64_t index) const {
    if (index >= bufferCount_) {
        throw std::out_of_range("Buffer index out of range");
    }
    return buffers_[index];
}

uint64_t MediaFrame::getSampleCount() const {
    if (bufferCount_ == 0) {
        return 0;
    }
    switch (format_) {
        case frameformat::S16:
            // Integer division drops a trailing partial sample: 3 bytes of S16 count as 1 sample.
            return buffers_[0].length / kS16Bytes;
        case frameformat::FloatPlanar:
            return buffers_[0].length / kFloatBytes;
        default:
            return 0;
    }
}

float MediaFrame::getPeakAmplitude() const {
    const uint64_t samples = getSampleCount();
    switch (format_) {
        case frameformat::S16:
            // The checked getBuffer is what throws for a frame without buffers; the planar case
            // below loops zero times and returns 0 instead.
            return s16Peak(getBuffer(0), samples);
        case frameformat::FloatPlanar: {
            float peak = 0.0f;
            // A channel plane shorter than plane 0 is read only as far as it goes.
            for (uint64_t i = 0; i < bufferCount_; ++i) {
                const uint64_t available = buffers_[i].length / kFloatBytes;
                peak = std::max(peak, floatPeak(buffers_[i], std::min(samples, available)));
            }
            return peak;
        }
        default:
            return 0.0f;
    }
}

void MediaFrame::checkNotShared() const {
    // A count of 0 (fresh from the builder) or 1 passes. This is a test and not a lock, so the
    // maker must not hand out copies while it is still writing.
    if (getReferenceCount() > 1) {
        throw std::logic_error("Frame already shared");
    }
}

void MediaFrame::setSampleInfo(const SampleInfo& info) {
    checkNotShared();
    sampleInfo_ = info;
}

void MediaFrame::setCustomData(void* data, CustomDataHint hint) {
    checkNotShared();
    customData_ = data;
    customDataHint_ = hint;
}

void MediaFrame::setCrop(uint64_t top, uint64_t bottom, uint64_t left, uint64_t right) {
    checkNotShared();
    cropTop_ = top;
    cropBottom_ = bottom;
    cropLeft_ = left;
    cropRight_ = right;
}

MediaFrame::Builder::Builder(mtype::MediaType mediaType, uint32_t format, FrameDeleter* deleter)
    : deleter_(deleter), mediaType_(mediaType), format_(format) {
    if (deleter == nullptr) {
        throw std::invalid_argument("Frame without a deleter");
    }
}

MediaFrame::Builder& MediaFrame::Builder::width(uint64_t value) {
    width_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::height(uint64_t value) {
    height_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::sampleRate(uint64_t value) {
    sampleRate_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::channels(uint64_t value) {
    channels_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::cropTop(uint64_t value) {
    cropTop_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::cropBottom(uint64_t value) {
    cropBottom_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::cropLeft(uint64_t value) {
    cropLeft_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::cropRight(uint64_t value) {
    cropRight_ = value;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::buffers(const MediaDataBuffer* list, std::size_t count) {
    // bufferCount_ never exceeds kMaxBuffers, so the subtraction cannot wrap, and a huge count
    // cannot overflow as it could in a sum. With 2 held and 2 more asked for, 2 > 1 throws before
    // anything is copied.
    if (count > kMaxBuffers - bufferCount_) {
        throw std::logic_error("Too many buffers");
    }
    std::copy_n(list, count, buffers_.begin() + static_cast<std::ptrdiff_t>(bufferCount_));
    bufferCount_ += count;
    return *this;
}

MediaFrame::Builder& MediaFrame::Builder::buffers(uint8_t* const* planes, const int32_t* sizes,
                                                  std::size_t count) {
    // The count is tested before planes[i] is read, so the array needs no null at its end.
    for (std::size_t i = 0; i < count && planes[i] != nullptr; ++i) {
        // Tested per plane, so a null in fourth place ends the list normally and only a real
        // fourth plane throws.
        if (bufferCount_ == kMaxBuffers) {
            throw std::logic_error("Too many buffers");
        }
        // Must come before the cast, which would turn -1 into 2^64 - 1.
        if (sizes[i] < 0) {
            throw std::invalid_argument("Negative plane size");
        }
        const auto size = static_cast<uint64_t>(sizes[i]);
        buffers_[bufferCount_++] = MediaDataBuffer(planes[i], size, 0, 0, size);
    }
    return *this;
}

namespace {

HandlerMemory& frameMemory() {
    // Never destroyed: a frame held by another static may go after this one's
    // statics. Its free blocks stay reachable.
    static HandlerMemory* const memory =
        new HandlerMemory(sizeof(MediaFrame), MediaFrame::kMaxPooledFrames);
    return *memory;
}

}  // namespace

void* MediaFrame::operator new(std::size_t size) {
    return frameMemory().allocate(size);
}

void MediaFrame::operator delete(void* pointer, std::size_t size) noexcept {
    frameMemory().deallocate(pointer, size);
}

std::size_t MediaFrame::pooledFrames() {
    return frameMemory().freeBlocks();
}

MediaFrame* MediaFrame::Builder::buildNew() const {
    // Uses the class's own operator new, so the object comes from the shared free list and is
    // given back with delete.
    return new MediaFrame(*this);
}

MediaFrame* MediaFrame::Builder::build(void* storage) const {
    // Picks the placement overload, which bypasses the free list. The deleter must therefore run
    // the destructor itself and not delete the frame.
    return new (storage) MediaFrame(*this);
}

}  // namespace quorvel
