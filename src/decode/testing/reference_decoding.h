#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/frames/media_frame.h"

// What the decoding tests share to compare our decodes with the ffmpeg CLI's: the
// tools run with a deadline, elementary streams cut as a device cuts them, and the
// picture hashes of `ffmpeg -f framemd5`.
namespace quorvel::testing {

using Bytes = std::vector<uint8_t>;

// Runs `tool` (ffmpeg or ffprobe, found on PATH) quietly with `arguments`; its
// standard output. A non-zero exit fails the calling test.
std::string runMediaTool(const std::string& tool, std::vector<std::string> arguments);
// ffmpeg without its prompt, overwriting its output.
std::string ffmpeg(std::vector<std::string> arguments);
Bytes readFile(const std::string& path);

// The NAL units of an Annex B stream, without start codes or trailing zeros.
std::vector<Bytes> splitAnnexB(const Bytes& stream);
// `stream` in pieces of `size` bytes, the last one shorter.
std::vector<Bytes> splitEvery(const Bytes& stream, std::size_t size);

// Output options under which the CLI converts its pictures as the decoder does
// for the renderers: to limited-range I420, with the same scaler.
std::vector<std::string> drawableI420();
// `arguments` with drawableI420() inserted before the output format ("-f").
std::vector<std::string> asDrawn(std::vector<std::string> arguments);

// The md5 lines of `ffmpeg -f framemd5`, in order.
std::vector<std::string> frameMd5s(const std::string& listing);
// The md5 of a 4:2:0 picture packed plane after plane, as framemd5 computes it,
// read through the frame's buffers: every row a buffer claims is hashed, so a
// plane that is a row short shows as a different sum.
std::string pictureMd5(const MediaFrame& frame);

// A baseline JPEG of one grey component, as cameras send at night: `width` by
// `height` (multiples of 8) in flat 8x8 blocks whose levels follow `seed`. The
// ffmpeg CLI's JPEG encoder makes no grey pictures, so the tests write their own.
Bytes greyJpeg(int width, int height, int seed);

// The picture of a video frame packed as `ffmpeg -f rawvideo` writes one of its
// format: planes one after the other, rows without padding.
Bytes packedPicture(const MediaFrame& frame);
// The pictures of `rawvideo`, the CLI's output in frame format `format` of
// pictures `width` by `height`, one entry a picture.
std::vector<Bytes> splitPictures(const std::string& rawvideo, uint32_t format, int width,
                                 int height);
// The largest difference between two byte strings of one length, sample by sample.
int largestDifference(const Bytes& ours, const Bytes& reference);

}  // namespace quorvel::testing
