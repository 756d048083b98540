/*
 * Prepares inputs and expected results for decoder tests and turns decoded frames into forms that
 * can be compared. There are two routes to a comparison: frameMd5s takes the sums out of a
 * framemd5 listing to set against pictureMd5, and splitPictures cuts raw video into pictures to
 * set against packedPicture, with largestDifference measuring the gap. Checks here use gtest's
 * EXPECT macros, which record a failure without leaving the function, so a caller still gets a
 * return value after a failed check and must cope with an empty or partial one.
 */
#include "decode/testing/reference_decoding.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "decode/frames/frame_format.h"
#include "foundation/base/hex.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"

namespace quorvel::testing {
namespace {

constexpr std::chrono::seconds kToolDeadline{60};

// Entropy-coded bits, most significant first, with JPEG's byte stuffing.
class BitSink {
public:
    explicit BitSink(Bytes& out) : out_(out) {}
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) {
                // The eighth bit flushes the byte at once, so between calls filled_ stays in 0 to
                // 7.
                emit();
            }
        }
    }
    // Pads the last byte with ones.
    void finish() {
        // Ends because emit() resets filled_; on a byte boundary nothing is added. The padded byte
        // also goes through emit(), so it is stuffed if it comes out as 0xff.
        while (filled_ != 0) {
            put(1, 1);
        }
    }

private:
    void emit() {
        out_.push_back(byte_);
        // Inside a scan 0xff introduces a marker; the zero after it tells a decoder that it is
        // data.
        if (byte_ == 0xff) {
            out_.push_back(0);
        }
        byte_ = 0;
        filled_ = 0;
    }
    Bytes& out_;
    uint8_t byte_ = 0;
    int filled_ = 0;
};

void putSegment(Bytes& out, uint8_t marker, const Bytes& body) {
    // A segment's length counts its own two bytes but not the marker: the 65-byte quantiser body
    // is written as 67, high byte first.
    const std::size_t length = body.size() + 2;
    out.insert(out.end(), {0xff, marker, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xff)});
    out.insert(out.end(), body.begin(), body.end());
}

// The JPEG size category of a DC difference: 0 gives 0, while 5 and -5 both give 3.
int bitLength(int value) {
    int bits = 0;
    for (int magnitude = std::abs(value); magnitude != 0; magnitude >>= 1) {
        ++bits;
    }
    return bits;
}

}  // namespace

Bytes greyJpeg(int width, int height, int seed) {
    constexpr int kBlock = 8;
    // Levels 0 to 255 differ by at most 255, so DC values differ by at most 2040, which needs 11
    // bits: categories 0 to 11 are enough.
    constexpr int kDcCategories = 12;
    constexpr int kDcCodeBits = 4;  // every DC category a 4-bit code, 0000 to 1011
    Bytes out{0xff, 0xd8};
    Bytes quantisers{0x00};
    // Quantisers of 1 leave the coefficients unscaled, so the DC values below can be written as
    // they are.
    quantisers.insert(quantisers.end(), 64, 1);
    putSegment(out, 0xdb, quantisers);
    putSegment(
        out, 0xc0,
        {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height & 0xff),
         static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width & 0xff), 1, 1, 0x11, 0});
    Bytes dcTable{0x00};
    // The table lists how many codes there are of each length from 1 to 16, then the symbols.
    // Codes are assigned in counting order, so with twelve 4-bit codes and ascending symbols each
    // category's code is its own number.
    for (int length = 1; length <= 16; ++length) {
        dcTable.push_back(length == kDcCodeBits ? kDcCategories : 0);
    }
    for (int category = 0; category < kDcCategories; ++category) {
        dcTable.push_back(static_cast<uint8_t>(category));
    }
    putSegment(out, 0xc4, dcTable);
    // One AC symbol, end of block, coded as a single 0 bit.
    Bytes acTable{0x10, 1};
    acTable.insert(acTable.end(), 15, 0);
    acTable.push_back(0x00);
    putSegment(out, 0xc4, acTable);
    putSegment(out, 0xda, {1, 1, 0x00, 0, 63, 0});
    BitSink bits(out);
    int previous = 0;
    for (int by = 0; by < height / kBlock; ++by) {
        for (int bx = 0; bx < width / kBlock; ++bx) {
            // A seed of zero or more keeps the level within 0 to 255, which the DC table relies
            // on.
            const int level = (bx * 37 + by * 59 + seed * 23) % 256;
            // The DC coefficient of a flat block is eight times its level shift.
            const int dc = (level - 128) * kBlock;
            const int difference = dc - previous;
            previous = dc;
            const int category = bitLength(difference);
            bits.put(static_cast<uint32_t>(category), kDcCodeBits);
            // A negative difference is stored offset so that its top bit is 0. With seed 0 the
            // first block has level 0 and DC -1024: category 11, coded as -1024 + 2047 = 1023. The
            // next has level 37 and DC -728: difference 296, category 9, coded as 296.
            const int coded = difference >= 0 ? difference : difference + (1 << category) - 1;
            bits.put(static_cast<uint32_t>(coded), category);
            // End of block straight after the DC value leaves all 63 AC coefficients zero, which
            // makes the block flat.
            bits.put(0, 1);
        }
    }
    bits.finish();
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

std::string runMediaTool(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {findProgram(tool), "-hide_banner", "-loglevel", "error"});
    const ProcessResult result = runProcess(arguments, kToolDeadline);
    // The last argument, usually the output, identifies the failing run in the message.
    EXPECT_EQ(result.exitCode, 0) << arguments.back();
    return result.output;
}

std::string ffmpeg(std::vector<std::string> arguments) {
    // These go in front of the caller's arguments, and runMediaTool then puts the program and its
    // quiet options ahead of them.
    arguments.insert(arguments.begin(), {"-nostdin", "-y"});
    return runMediaTool("ffmpeg", std::move(arguments));
}

// A file that cannot be opened reads as empty, with no error raised here.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Bytes> splitAnnexB(const Bytes& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 3 <= stream.size(); ++at) {
        if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1) {
            starts.push_back(at + 3);
            // Together with the loop's own step this moves past the whole start code.
            at += 2;
        }
    }
    std::vector<Bytes> units;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
        // Also removes the extra zero of a four-byte start code: in 00 00 01 67 00 00 00 01 68 the
        // first unit ends before offset 5, and trimming leaves just 67. A NAL unit does not itself
        // end in a zero byte, so no payload is lost.
        while (end > starts[i] && stream[end - 1] == 0) {
            --end;
        }
        units.emplace_back(stream.begin() + static_cast<long>(starts[i]),
                           stream.begin() + static_cast<long>(end));
    }
    return units;
}

// `size` must be above zero, or the loop would not advance. Ten bytes by four give pieces of 4, 4
// and 2.
std::vector<Bytes> splitEvery(const Bytes& stream, std::size_t size) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size) {
        pieces.emplace_back(stream.begin() + static_cast<long>(at),
                            stream.begin() + static_cast<long>(std::min(stream.size(), at + size)));
    }
    return pieces;
}

std::vector<std::string> drawableI420() {
    return {"-sws_flags", "fast_bilinear", "-pix_fmt", "yuv420p"};
}

std::vector<std::string> asDrawn(std::vector<std::string> arguments) {
    // Takes the first "-f", so an input format given earlier would attract the options instead.
    // Without any "-f" they go at the end.
    const auto output = std::find(arguments.begin(), arguments.end(), "-f");
    const std::vector<std::string> options = drawableI420();
    arguments.insert(output, options.begin(), options.end());
    return arguments;
}

std::vector<std::string> frameMd5s(const std::string& listing) {
    std::vector<std::string> sums;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            // The sum is the last comma-separated field: "0, 0, 0, 1, 12, abc" yields "abc". A
            // line with no comma is taken whole, since npos + 1 wraps to 0.
            const std::size_t comma = line.rfind(',');
            sums.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
        }
    }
    return sums;
}

std::string pictureMd5(const MediaFrame& frame) {
    std::unique_ptr<AVMD5, decltype(&av_free)> md5(av_md5_alloc(), &av_free);
    av_md5_init(md5.get());
    for (uint64_t i = 0; i < frame.getBufferCount(); ++i) {
        const MediaDataBuffer& plane = frame.getBuffer(i);
        // Chroma width rounds up, so a picture 5 wide has chroma rows of 3 bytes. Only these bytes
        // are hashed, which keeps stride padding out of the sum.
        const uint64_t rowBytes = i == 0 ? frame.getWidth() : (frame.getWidth() + 1) / 2;
        for (uint64_t row = 0; row < plane.length / plane.stride; ++row) {
            av_md5_update(md5.get(), plane.data + row * plane.stride, rowBytes);
        }
    }
    std::array<uint8_t, 16> sum{};
    av_md5_final(md5.get(), sum.data());
    return toHex(sum.data(), sum.data() + sum.size());
}

Bytes packedPicture(const MediaFrame& frame) {
    std::array<const uint8_t*, 4> planes{};
    std::array<int, 4> strides{};
    for (uint64_t i = 0; i < frame.getBufferCount() && i < planes.size(); ++i) {
        planes[i] = frame.getBuffer(i).data;
        strides[i] = static_cast<int>(frame.getBuffer(i).stride);
    }
    // YV12 stores V before U; the swap hands the planes over as U, then V.
    if (frame.getFormat() == frameformat::YV12) {
        std::swap(planes[1], planes[2]);
        std::swap(strides[1], strides[2]);
    }
    const AVPixelFormat format = toAvPixelFormat(frame.getFormat());
    const auto width = static_cast<int>(frame.getWidth());
    const auto height = static_cast<int>(frame.getHeight());
    const int size = av_image_get_buffer_size(format, width, height, 1);
    EXPECT_GT(size, 0) << "frame format " << frame.getFormat();
    // A negative size is an error code; clamping it keeps the cast from asking for a huge buffer.
    Bytes packed(static_cast<std::size_t>(std::max(size, 0)));
    if (size > 0) {
        EXPECT_EQ(av_image_copy_to_buffer(packed.data(), size, planes.data(), strides.data(),
                                          format, width, height, 1),
                  size);
    }
    return packed;
}

std::vector<Bytes> splitPictures(const std::string& rawvideo, uint32_t format, int width,
                                 int height) {
    const int size = av_image_get_buffer_size(toAvPixelFormat(format), width, height, 1);
    EXPECT_GT(size, 0);
    std::vector<Bytes> pictures;
    // Must come before the cast and the modulo, which need a positive size.
    if (size <= 0) {
        return pictures;
    }
    const auto bytes = static_cast<std::size_t>(size);
    EXPECT_EQ(rawvideo.size() % bytes, 0u);
    // Takes whole pictures only. A 4x2 I420 picture has 8 + 2 + 2 = 12 bytes, so 24 bytes give
    // two; a remainder fails the check above and is dropped.
    for (std::size_t at = 0; at + bytes <= rawvideo.size(); at += bytes) {
        pictures.emplace_back(rawvideo.begin() + static_cast<long>(at),
                              rawvideo.begin() + static_cast<long>(at + bytes));
    }
    return pictures;
}

int largestDifference(const Bytes& ours, const Bytes& reference) {
    EXPECT_EQ(ours.size(), reference.size());
    int largest = 0;
    // Stops at the shorter input, so unequal sizes fail the test without reading past the end.
    for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
        largest = std::max(largest, std::abs(int{ours[i]} - int{reference[i]}));
    }
    return largest;
}

}  // namespace quorvel::testing
