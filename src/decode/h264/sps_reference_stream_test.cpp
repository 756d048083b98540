/*
 * Encodes one test-pattern frame per table row with ffmpeg and checks the SPS that libx264 put
 * into the stream. The output file is read whole, the first SPS NAL unit is cut out of it and
 * parsed, and its fields are compared with the row. The parsed structure is then written back and
 * must equal the encoder's payload, so reading and writing are held to the same outside reference.
 * ffprobe, where found, gives a second opinion on the picture size.
 */
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/h264/bit_writer.h"
#include "decode/h264/emulation_prevention.h"
#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_parser.h"
#include "decode/h264/sps_writer.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

constexpr std::chrono::seconds kEncodeDeadline{60};
// The type is the low five bits of the NAL header byte; the upper three hold other fields, so 0x67
// masks to 7.
constexpr uint8_t kNalUnitTypeMask = 0x1F;
constexpr uint8_t kSpsNalUnitType = 7;

// A file that can't be opened yields an empty vector, which ends up as the empty-NAL assertion in
// the test.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first SPS NAL unit of an Annex B stream: the bytes between its start code
// and the next one, less the zero bytes that belong to that next start code.
std::vector<uint8_t> firstSps(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    // Adding to i instead of subtracting from size() keeps the unsigned bound right for streams
    // under three bytes.
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t begin = starts[n];
        // A start code that ends the stream leaves begin equal to size(), so the bound is tested
        // before the byte is read.
        if (begin >= stream.size() || (stream[begin] & kNalUnitTypeMask) != kSpsNalUnitType) {
            continue;
        }
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        // With a four-byte start code 00 00 00 01 the match begins at its second byte, leaving one
        // zero here. A NAL unit itself never ends in a zero byte, so no payload is lost.
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        return {stream.begin() + begin, stream.begin() + end};
    }
    return {};
}

// The leading newline in the search keeps "width" from matching inside "coded_width=", so the
// caller must put a newline before the first line. In "\nwidth=320\n" the match is at 0, the value
// begins at 0 + 5 + 2 = 7 and runs to the newline at 10.
std::string probeValue(const std::string& probeOutput, const std::string& key) {
    const size_t at = probeOutput.find("\n" + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + key.size() + 2;
    return probeOutput.substr(begin, probeOutput.find('\n', begin) - begin);
}

struct ReferenceStream {
    const char* name;
    std::vector<std::string> encoderOptions;
    uint32_t profileIdc;
    PictureSize size;
    uint32_t cropRight;
    uint32_t cropBottom;
};

TEST(SpsReferenceStreamTest, ParsesEncoderSpsWithItsSizeCroppingAndProfile) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    const std::string ffmpeg = testing::findProgram("ffmpeg");
    const std::string ffprobe = testing::findProgram("ffprobe");
    // Crop offsets count units of two luma samples in progressive 4:2:0. A width of 1366 needs 86
    // macroblocks, 1376 samples, so (1376 - 1366) / 2 = 5; a height of 1080 is coded as 1088,
    // giving 4.
    const ReferenceStream streams[] = {
        {"Baseline 320x240", {"-profile:v", "baseline"}, 66, {320, 240}, 0, 0},
        {"High 1366x766", {"-profile:v", "high"}, 100, {1366, 766}, 5, 1},
        {"1920x1080", {}, 100, {1920, 1080}, 0, 4},
    };
    testing::TempDir directory;
    for (const ReferenceStream& stream : streams) {
        SCOPED_TRACE(stream.name);
        const std::string size =
            std::to_string(stream.size.width) + "x" + std::to_string(stream.size.height);
        const std::string path = directory.file(size + ".h264");
        // The pixel format is pinned because the expected chroma format and crop units hold only
        // for 4:2:0.
        std::vector<std::string> arguments = {ffmpeg,         "-nostdin",
                                              "-hide_banner", "-loglevel",
                                              "error",        "-y",
                                              "-f",           "lavfi",
                                              "-i",           "testsrc=size=" + size + ":rate=25",
                                              "-frames:v",    "1",
                                              "-pix_fmt",     "yuv420p",
                                              "-c:v",         "libx264"};
        // ffmpeg applies options to the next file named, so these have to come before the output
        // path.
        arguments.insert(arguments.end(), stream.encoderOptions.begin(),
                         stream.encoderOptions.end());
        arguments.insert(arguments.end(), {"-f", "h264", path});
        ASSERT_EQ(testing::runProcess(arguments, kEncodeDeadline).exitCode, 0);

        const std::vector<uint8_t> nal = firstSps(readFile(path));
        ASSERT_FALSE(nal.empty());
        SequenceParameterSet sps;
        SpsError error;
        ASSERT_TRUE(parseSpsNalUnit(nal.data(), nal.size(), sps, error)) << error.describe();
        EXPECT_EQ(sps.profileIdc, stream.profileIdc);
        EXPECT_EQ(sps.chromaFormatIdc, 1u);
        EXPECT_EQ(spsPictureSize(sps), stream.size);
        EXPECT_EQ(sps.frameCroppingFlag, stream.cropRight + stream.cropBottom > 0);
        EXPECT_EQ(sps.frameCropLeftOffset, 0u);
        EXPECT_EQ(sps.frameCropRightOffset, stream.cropRight);
        EXPECT_EQ(sps.frameCropTopOffset, 0u);
        EXPECT_EQ(sps.frameCropBottomOffset, stream.cropBottom);
        EXPECT_TRUE(sps.vuiParametersPresentFlag);
        // A tick lasts one field and a frame spans two, so 25 frames per second with 1 unit per
        // tick gives a time scale of 50.
        EXPECT_EQ(sps.vui.timeScale, 2u * 25 * sps.vui.numUnitsInTick);

        // Written back, the parsed SPS is the encoder's RBSP byte for byte.
        const std::vector<uint8_t> rbsp = removeEmulationPrevention(nal.data() + 1, nal.size() - 1);
        // The spare 16 bytes let a somewhat too long result show up as a mismatch instead of a
        // writer overflow.
        std::vector<uint8_t> written(rbsp.size() + 16);
        BitWriter writer(written.data(), written.size());
        ASSERT_TRUE(writeSps(writer, sps));
        written.resize(writer.bytesWritten());
        EXPECT_EQ(written, rbsp);

        if (!ffprobe.empty()) {
            const std::string probe =
                "\n" + testing::runProcess({ffprobe, "-v", "error", "-show_streams", path},
                                           kEncodeDeadline)
                           .output;
            EXPECT_EQ(probeValue(probe, "width"), std::to_string(stream.size.width));
            EXPECT_EQ(probeValue(probe, "height"), std::to_string(stream.size.height));
        }
    }
}

}  // namespace
}  // namespace quorvel
