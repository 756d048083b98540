/*
 * Turns encoded audio into decoded frames for tests by running it through the FFmpeg decoder
 * driver. splitAdts() cuts an ADTS stream into packets, and decodeAudio() wraps each packet in a
 * pooled sample, feeds it to the driver and collects the frames in the order they come out.
 * Damaged input or a stuck driver ends in an exception, not in a short result.
 */
#include "present/audio/testing/decoded_audio.h"

#include <memory>
#include <stdexcept>

#include "decode/driver/ffmpeg_decoder_driver.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel::testing {
namespace {

// Far more reads than any test stream needs: a driver that never ends fails.
constexpr int kMaxReads = 100'000;
constexpr size_t kAdtsHeaderBytes = 7;

void readAll(DecoderDriver& driver, std::vector<MediaFramePtr>& frames) {
    for (int i = 0; i < kMaxReads; ++i) {
        bool more = true;
        MediaFramePtr frame = driver.readFrame(more);
        // An empty frame is what ends the reading; the `more` flag is not consulted.
        if (!frame) {
            return;
        }
        frames.push_back(std::move(frame));
    }
    throw std::runtime_error("decoder driver never ran dry");
}

}  // namespace

std::vector<MediaFramePtr> decodeAudio(mtype::CodecType codec, uint32_t clockRate,
                                       const std::vector<std::vector<uint8_t>>& packets,
                                       const std::vector<Time>& times) {
    auto buffers = std::make_shared<BufferPool>(4096);
    auto pool = std::make_shared<SamplePool>(buffers);
    auto metadata = std::make_shared<media::TrackMetadata>();
    metadata->mediaType = mtype::Audio;
    metadata->codec = codec;
    metadata->clockRate = clockRate;

    ffmpeg::FfmpegDecoderDriver driver(mtype::Audio, nullptr);
    driver.setTrackInfo(metadata);
    std::vector<MediaFramePtr> frames;
    for (size_t i = 0; i < packets.size(); ++i) {
        MediaSamplePtr sample = pool->allocateSample(1, packets[i].size());
        // at() throws when there are fewer times than packets.
        sample->info.time = times.at(i);
        auto from = packets[i].begin();
        // The pool may spread one packet over a chain of buffers, so the copy goes on from buffer
        // to buffer.
        for (BufferHeader* p = sample->data.get()->first(); p != nullptr; p = p->next) {
            std::copy_n(from, p->size, p->data());
            from += static_cast<std::ptrdiff_t>(p->size);
        }
        // A refusal is answered by draining the frames that are ready and offering the same packet
        // again. The third refusal in a row gives up.
        for (int attempt = 0; !driver.decode(sample); ++attempt) {
            if (attempt == 2) {
                throw std::runtime_error("decoder driver refuses a packet");
            }
            readAll(driver, frames);
        }
        readAll(driver, frames);
    }
    // Brings out frames the decoder still holds after the last packet.
    driver.flush();
    readAll(driver, frames);
    return frames;
}

std::vector<std::vector<uint8_t>> splitAdts(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    // Fewer than 7 bytes left over at the end cannot hold a header and are ignored.
    while (at + kAdtsHeaderBytes <= stream.size()) {
        // An ADTS header starts with twelve set bits.
        if (stream[at] != 0xFF || (stream[at + 1] & 0xF0) != 0xF0) {
            throw std::runtime_error("ADTS stream out of sync");
        }
        // The 13-bit length lies across three bytes and includes the header. Low bits 0 in the
        // first, then 0x2E and 0x60, give 46 * 8 + 3 = 371.
        const size_t length = (static_cast<size_t>(stream[at + 3] & 0x03) << 11) |
                              (static_cast<size_t>(stream[at + 4]) << 3) |
                              (static_cast<size_t>(stream[at + 5]) >> 5);
        // A length below the header size could be 0, and the loop would then never move on.
        if (length < kAdtsHeaderBytes || at + length > stream.size()) {
            throw std::runtime_error("ADTS frame length out of range");
        }
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

}  // namespace quorvel::testing
