/*
 * Lays out the bytes of a surface and shares them copy-on-write. A new storage gets one zeroed
 * block for its planes; freezing makes a second storage on the same block, and prepareWrite moves
 * the writer to another block while a view still holds the present one. Row pointers must
 * therefore be taken after prepareWrite, not before.
 */
#include "platform/d3d9/pixel_storage.h"

namespace quorvel::d3d9 {

namespace {

// Rounds up to a multiple of 64: a row of 100 RGB pixels is 400 bytes and gets a pitch of 448.
int32_t alignedPitch(uint32_t rowBytes) {
    const auto alignment = static_cast<uint32_t>(PixelStorage::kRowAlignment);
    return static_cast<int32_t>((rowBytes + alignment - 1) / alignment * alignment);
}

// The bytes of a storage below its first plane's rows: the chroma planes.
size_t chromaBytes(Format format, int32_t pitch, uint32_t height) {
    // For YV12 at 100x50 the pitch is 128, so two planes of 64 bytes by 25 rows add 3200 bytes.
    const size_t chromaRows = (height + 1) / 2;
    switch (format) {
        case Format::Yv12:
            return 2 * static_cast<size_t>(pitch / 2) * chromaRows;
        case Format::Nv12:
            return static_cast<size_t>(pitch) * chromaRows;
        default:
            return 0;
    }
}

}  // namespace

bool isYuvFormat(Format format) {
    return format == Format::Yv12 || format == Format::Yuy2 || format == Format::Nv12;
}

std::shared_ptr<PixelStorage> PixelStorage::make(Format format, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return nullptr;
    }
    auto storage = std::make_shared<PixelStorage>();
    storage->format = format;
    storage->width = width;
    storage->height = height;
    switch (format) {
        case Format::X8R8G8B8:
        case Format::A8R8G8B8:
            storage->pitch = alignedPitch(width * 4);
            break;
        case Format::Yuy2:
            // Two pixels share four bytes, so an odd width rounds up: 5 pixels take 12 bytes
            // before padding.
            storage->pitch = alignedPitch(((width + 1) / 2) * 4);
            break;
        case Format::Yv12:
        case Format::Nv12:
            // Their chroma is subsampled both ways: odd sizes have no layout.
            if (width % 2 != 0 || height % 2 != 0) {
                return nullptr;
            }
            storage->pitch = alignedPitch(width);
            break;
        default:
            return nullptr;
    }
    storage->memory_ = std::make_shared<std::vector<uint8_t>>(
        static_cast<size_t>(storage->pitch) * height + chromaBytes(format, storage->pitch, height),
        0);
    storage->base_ = storage->memory_->data();
    return storage;
}

std::shared_ptr<const PixelStorage> PixelStorage::freeze() const {
    auto frozen = std::make_shared<PixelStorage>();
    frozen->format = format;
    frozen->width = width;
    frozen->height = height;
    frozen->pitch = pitch;
    // Sharing the block raises its use count, which is how prepareWrite notices the view. Deferred
    // copies and fills are not carried over.
    frozen->memory_ = memory_;
    frozen->base_ = base_;
    return frozen;
}

void PixelStorage::prepareWrite(bool discard) {
    if (memory_.use_count() == 1) {
        return;
    }
    std::shared_ptr<std::vector<uint8_t>> fresh;
    // The spare is reused once its last view is gone, so repeated freezing and writing can
    // alternate between two blocks.
    if (spare_ && spare_.use_count() == 1) {
        fresh = std::move(spare_);
    } else {
        fresh = std::make_shared<std::vector<uint8_t>>(memory_->size());
    }
    if (!discard) {
        std::memcpy(fresh->data(), memory_->data(), memory_->size());
    }
    // Must follow the copy above, since the move leaves memory_ null.
    spare_ = std::move(memory_);
    memory_ = std::move(fresh);
    base_ = memory_->data();
}

}  // namespace quorvel::d3d9
