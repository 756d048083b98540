/*
 * Encodes short clips with ffmpeg in temporary directories, loads them into SimulatedMedia and
 * compares what comes back with separate readings of the same files: ffprobe for size and rate,
 * the raw bytes for the payloads. The H.264 test checks the finite sample list first and then a
 * live loop from StreamSchedule, while the other test covers Motion-JPEG together with 16-bit
 * sound. Both begin with the availability check, because the helpers after it run external
 * programs.
 */
#include "tests/support/device/simulated_media.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device/stream_schedule.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

// A simulated device streams a file as the camera that made it would: every NAL
// unit of it in band, at the file's own size and picture rate, as ffprobe reads
// them from the same file.
namespace quorvel::testing::device {
namespace {

// Limits one tool run, not a whole test: a case of two parts runs ffmpeg twice and ffprobe once,
// each with its own 60 seconds.
constexpr std::chrono::seconds kToolDeadline{60};
constexpr int64_t kSecond = 1'000'000;

// A non-zero exit is recorded as a test failure without stopping the test, and the output is
// returned either way.
std::string run(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {findProgram(tool), "-hide_banner", "-loglevel", "error"});
    const ProcessResult result = runProcess(arguments, kToolDeadline);
    EXPECT_EQ(result.exitCode, 0) << tool;
    return result.output;
}

// An Annex B file of `seconds` of test pictures.
void encode(const std::string& path, const std::string& size, int rate, double seconds,
            const std::vector<std::string>& options) {
    // ffmpeg applies options to the next file named, so "-f lavfi" belongs to the generated input
    // and everything after it to the output.
    std::vector<std::string> arguments{
        "-nostdin", "-y",
        "-f",       "lavfi",
        "-i",       "testsrc=size=" + size + ":rate=" + std::to_string(rate),
        "-t",       std::to_string(seconds),
        "-c:v",     "libx264",
        "-pix_fmt", "yuv420p"};
    // The caller's options have to come before the output path to take effect. The raw "h264"
    // format writes start codes and NAL units with no container around them.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-f", "h264", path});
    run("ffmpeg", arguments);
}

// A file that cannot be opened reads as empty, so the comparison with real payloads fails.
Bytes readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The file's NAL units as a decoder reads them: between start codes, without
// trailing zeros.
std::vector<Bytes> nalUnits(const Bytes& stream) {
    // Each entry is the index just past a 00 00 01. A four-byte start code is found by its last
    // three bytes, which leaves its first zero at the tail of the unit before.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<Bytes> units;
    for (size_t n = 0; n < starts.size(); ++n) {
        // In 00 00 00 01 67 42 00 00 00 01 68 the starts are 4 and 10. The first unit ends at 10 -
        // 3 = 7, and dropping the zero at index 6 leaves 67 42. A NAL unit cannot end in a zero
        // byte, so the trimming loses no data.
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0) {
            --end;
        }
        units.emplace_back(stream.begin() + static_cast<long>(starts[n]),
                           stream.begin() + static_cast<long>(end));
    }
    return units;
}

struct Probed {
    uint32_t width = 0;
    uint32_t height = 0;
    SimulatedMedia::PictureRate rate;
};

// The output format leaves bare values, one a line, such as 176, 144 and 25/1.
Probed probe(const std::string& path) {
    std::istringstream line(run(
        "ffprobe", {"-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate",
                    "-of", "default=noprint_wrappers=1:nokey=1", path}));
    Probed probed;
    char slash = 0;
    // The char takes the "/" between the two numbers. PictureRate compares field by field, so both
    // sides need the fraction in lowest terms: 50/2 would not equal 25/1.
    line >> probed.width >> probed.height >> probed.rate.numerator >> slash >>
        probed.rate.denominator;
    return probed;
}

TEST(SimulatedMediaTest, SendsEveryUnitOfTheFileAtItsOwnSizeAndRate) {
    TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool);
    // One stretch encoded on its own; a case's file is its parts joined end to end.
    struct Part {
        std::string size;
        int rate;
    };
    struct Case {
        std::string name;
        std::vector<Part> parts;
        std::vector<std::string> options;
    };
    // B-frames make decode order differ from display order. A key picture at least every 10
    // pictures, with repeated headers, puts parameter sets in mid-file. The two-part case must
    // still announce the size of its first part.
    const Case cases[] = {
        {"one parameter set", {{"176x144", 25}}, {"-bf", "2"}},
        {"30 a second, the sets before every key picture",
         {{"320x240", 30}},
         {"-bf", "3", "-g", "10", "-x264-params", "repeat-headers=1"}},
        {"a size change in band", {{"176x144", 25}, {"352x288", 25}}, {"-bf", "2"}},
        {"interlaced at 15 a second", {{"320x240", 15}}, {"-flags", "+ildct+ilme"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string path = dir.file("clip.h264");
        Bytes file;
        for (size_t p = 0; p < c.parts.size(); ++p) {
            const std::string part = dir.file("part" + std::to_string(p) + ".h264");
            encode(part, c.parts[p].size, c.parts[p].rate, 0.5, c.options);
            // Annex B streams can be joined byte by byte, since each one starts with a start code
            // and brings its own parameter sets.
            const Bytes bytes = readBytes(part);
            file.insert(file.end(), bytes.begin(), bytes.end());
        }
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before loadH264 opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));

        SimulatedMedia media;
        media.loadH264(path);
        const Probed probed = probe(path);
        EXPECT_EQ(media.width(), probed.width);
        EXPECT_EQ(media.height(), probed.height);
        EXPECT_EQ(media.pictureRate(), probed.rate);
        MediaLayout layout;
        const Bytes& sps = media.sequenceParameterSet();
        EXPECT_EQ(media.videoTrack(layout.videoTrackId).blobs,
                  (std::vector<Bytes>{sps, media.pictureParameterSet()}));
        const VideoInfo info = media.videoInfo(layout.videoTrackId);
        EXPECT_EQ(info.width, probed.width);
        EXPECT_EQ(info.height, probed.height);

        // Every unit, parameter sets and all, in the file's order: a decoder sees
        // what the camera's encoder made.
        layout.audio = false;
        // One payload a NAL unit lets a single comparison check count, order and content.
        std::vector<Bytes> sent;
        for (const Sample& sample : media.samples(layout)) {
            sent.push_back(sample.payload);
        }
        EXPECT_EQ(sent, nalUnits(file));

        // Looped live, the pictures are shown one period of the file's rate apart.
        const int64_t start = layout.startTime;
        StreamSchedule live = StreamSchedule::live(media, layout, start);
        std::vector<int64_t> shown;
        // A live schedule has no end, so the loop stops after two whole passes; a partial pass
        // could leave holes in the display times. The sample limit ends the loop even if no
        // frameEnd arrives.
        for (size_t n = 0; n < 10'000 && shown.size() < 2 * media.pictureCount(); ++n) {
            const std::optional<Sample> sample = live.next();
            ASSERT_TRUE(sample.has_value());
            if (sample->frameEnd) {
                shown.push_back(sample->time - start);
            }
        }
        // Pictures arrive in decode order, so the times need sorting before they can be checked as
        // an even series.
        std::sort(shown.begin(), shown.end());
        for (size_t i = 0; i < shown.size(); ++i) {
            // To the microsecond below.
            ASSERT_EQ(shown[i], static_cast<int64_t>(i) * kSecond * probed.rate.denominator /
                                    probed.rate.numerator)
                << "picture " << i;
        }
    }
}

TEST(SimulatedMediaTest, MotionJpegAndLinearPcmGoOutAsTheFileHoldsThem) {
    TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool);
    const TempDir dir;
    const std::string pictures = dir.file("clip.mjpeg");
    const std::string sound = dir.file("clip.s16");
    // Half a second at 10 pictures a second makes the five pictures counted at the end.
    run("ffmpeg", {"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=176x144:rate=10", "-t",
                   "0.5", "-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-f", "mjpeg", pictures});
    run("ffmpeg", {"-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000",
                   "-t", "0.5", "-f", "s16le", "-ac", "1", sound});
    SimulatedMedia media;
    media.loadMjpeg(pictures, SimulatedMedia::PictureRate{10, 1});
    media.loadPcm16(sound, 16000);
    const Probed probed = probe(pictures);
    EXPECT_EQ(media.width(), probed.width);
    EXPECT_EQ(media.height(), probed.height);
    EXPECT_EQ(media.pictureRate(), (SimulatedMedia::PictureRate{10, 1}));
    const MediaLayout layout;
    const Track video = media.videoTrack(layout.videoTrackId);
    EXPECT_EQ(video.codecType, kMjpeg);
    EXPECT_TRUE(video.blobs.empty());
    const Track audio = media.audioTrack(layout.audioTrackId);
    EXPECT_EQ(audio.codecType, kLinearPcm16);
    EXPECT_EQ(audio.clockRate, 16000u);
    EXPECT_EQ(media.audioInfo(layout.audioTrackId).sampleRate, 16000u);

    // Each picture one clean sample, 100 ms apart; 20 ms of sound a sample.
    Bytes pictureBytes;
    Bytes soundBytes;
    size_t count = 0;
    for (const Sample& sample : media.samples(layout)) {
        if (sample.trackId == layout.videoTrackId) {
            EXPECT_TRUE(sample.clean);
            EXPECT_TRUE(sample.frameEnd);
            EXPECT_EQ(sample.time, layout.startTime + static_cast<int64_t>(count++) * 100'000);
            pictureBytes.insert(pictureBytes.end(), sample.payload.begin(), sample.payload.end());
        } else {
            // Two bytes a sample, so the bytes gathered so far give the expected timestamp: after
            // one full piece, 640 / 2 = 320 ticks, which is 20 ms at 16,000 Hz.
            EXPECT_EQ(sample.mediaTimestamp, soundBytes.size() / 2);
            // 16,000 samples a second times 2 bytes times 0.02 s is 640; the check leaves room for
            // a shorter last piece.
            EXPECT_LE(sample.payload.size(), 640u);
            soundBytes.insert(soundBytes.end(), sample.payload.begin(), sample.payload.end());
        }
    }
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(pictureBytes, readBytes(pictures));
    EXPECT_EQ(soundBytes, readBytes(sound));
}

}  // namespace
}  // namespace quorvel::testing::device
