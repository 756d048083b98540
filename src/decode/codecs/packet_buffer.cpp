/*
 * Collects one packet in a vector that is reused from picture to picture. Both append methods
 * first have makeRoom check the limit and resize, then copy behind the bytes held, and last let
 * grow count the bytes and zero the padding. The vector therefore holds at least fill_ plus
 * kPadding bytes between calls. An append may move the storage, so fetch data() again afterwards.
 */
#include "decode/codecs/packet_buffer.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "foundation/log/logger.h"

namespace quorvel::ffmpeg {

namespace {

const Logger kLog("ffmpegdec");

constexpr std::size_t kPadding = AV_INPUT_BUFFER_PADDING_SIZE;

}  // namespace

PacketBuffer::PacketBuffer() : bytes_(kPadding, 0) {}

bool PacketBuffer::makeRoom(uint64_t size) {
    // fill_ stays within the limit, so this subtraction cannot wrap, while adding an oversized
    // `size` could. With 16777000 bytes held, 216 more fit and 217 drop the picture.
    if (size > kMaxPacketBytes - fill_) {
        logf(kLog, log::Error,
             "Dropping a picture of more than %u bytes (%u collected, %u more offered)",
             kMaxPacketBytes, fill_, size);
        clear();
        return false;
    }
    bytes_.resize(fill_ + size + kPadding);
    return true;
}

void PacketBuffer::grow(std::size_t size) {
    fill_ += size;
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(fill_), kPadding, 0);
}

bool PacketBuffer::append(const uint8_t* data, std::size_t size) {
    if (!makeRoom(size)) {
        return false;
    }
    std::copy(data, data + size, bytes_.begin() + static_cast<std::ptrdiff_t>(fill_));
    grow(size);
    return true;
}

bool PacketBuffer::appendSample(const uint8_t* prefix, std::size_t prefixSize,
                                const BufferChain& payload) {
    const uint64_t payloadSize = payload.size();
    // Prefix and payload are checked together, so a refused sample leaves no lone prefix behind.
    if (!makeRoom(prefixSize + payloadSize)) {
        return false;
    }
    auto out = bytes_.begin() + static_cast<std::ptrdiff_t>(fill_);
    out = std::copy(prefix, prefix + prefixSize, out);
    for (BufferHeader* partition = payload.first(); partition != nullptr;
         partition = partition->next) {
        out = std::copy(partition->data(), partition->data() + partition->size, out);
    }
    grow(prefixSize + static_cast<std::size_t>(payloadSize));
    return true;
}

void PacketBuffer::clear() {
    fill_ = 0;
    std::fill_n(bytes_.begin(), kPadding, 0);
}

void PacketBuffer::truncate(std::size_t size) {
    if (size < fill_) {
        fill_ = size;
        std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(fill_), kPadding, 0);
    }
}

}  // namespace quorvel::ffmpeg
