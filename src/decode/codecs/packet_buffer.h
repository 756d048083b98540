#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/buffers/buffer_chain.h"

namespace quorvel::ffmpeg {

// The bytes of the next packet a decoder is sent: parameter sets, then each
// sample's prefix and payload, until the last sample of a picture goes out with
// them. A device controls how many samples make one picture, so the buffer is
// bounded: a picture that would outgrow it is dropped with an ERROR and the
// buffer starts again empty. The bytes are followed by the zero padding FFmpeg
// reads past a packet's end. Used from one decoder thread at a time.
class PacketBuffer {
public:
    // Far above any picture a camera sends (a 4K intra picture is a few MiB).
    static constexpr std::size_t kMaxPacketBytes = 16 * 1024 * 1024;

    PacketBuffer();

    // Appends `size` bytes. False when they would take the packet past
    // kMaxPacketBytes: the picture collected so far is dropped, with an ERROR.
    bool append(const uint8_t* data, std::size_t size);
    // Appends `prefix`, then every byte of `payload`, or nothing, as above.
    bool appendSample(const uint8_t* prefix, std::size_t prefixSize, const BufferChain& payload);
    void clear();
    // Drops the bytes past `size`, as when a sample's bytes must go back out of the
    // packet; a larger size changes nothing.
    void truncate(std::size_t size);

    const uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return fill_; }

private:
    bool makeRoom(uint64_t size);
    // Counts `size` written bytes and zeroes the padding behind them.
    void grow(std::size_t size);

    std::vector<uint8_t> bytes_;
    std::size_t fill_ = 0;
};

}  // namespace quorvel::ffmpeg
