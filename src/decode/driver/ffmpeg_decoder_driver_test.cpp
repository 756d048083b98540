/*
 * Checks the driver's pictures and audio against what the ffmpeg CLI decodes from the same stream.
 * The fixture encodes a short clip, cuts it into samples and keeps the reference hashes or PCM
 * beside them; decodeAll() then offers the samples as a real caller would, and expectPictures()
 * compares hash and time picture by picture. Since a sample has the display time of its own
 * picture, one comparison covers both the decoding and the pairing after reordering. The later
 * tests disturb this path with broken or refused samples, flushes, clears and a GPU decoder that
 * refuses its first packet.
 */
#include "decode/driver/ffmpeg_decoder_driver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include "decode/accel/testing/fake_acceleration_context.h"
#include "decode/testing/reference_decoding.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

// Drives the driver with media the ffmpeg CLI makes at test time, cut into samples
// as a device sends them, and compares its pictures with the CLI's own decoding.
namespace quorvel::ffmpeg {
namespace {

using ::quorvel::testing::Bytes;
using ::quorvel::testing::ffmpeg;
using ::quorvel::testing::frameMd5s;
using ::quorvel::testing::pictureMd5;
using ::quorvel::testing::readFile;
using ::quorvel::testing::splitAnnexB;

// Far more calls than any of these streams needs: a driver that never finishes
// fails instead of hanging.
constexpr int kMaxCalls = 10000;
// G.711 has one byte a sample at 8000 a second, so 8000 * 0.02 = 160. Decoded to 16 bits, the same
// piece takes 320 bytes.
constexpr std::size_t kMulawSampleBytes = 160;  // 20 ms

// A track cut into samples; each sample's time is its picture's display time, so
// a picture paired with another sample's information shows a wrong time.
struct Track {
    std::shared_ptr<media::TrackMetadata> metadata = std::make_shared<media::TrackMetadata>();
    std::vector<MediaSamplePtr> samples;
    // Entry i here and entry i of md5s are the same picture. The samples follow decode order
    // instead, and a picture can have several of them.
    std::vector<Time> displayTimes;  // of the pictures, in display order
    std::vector<std::string> md5s;   // the CLI's decoding, in display order
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(quorvel::testing::referenceMediaAvailable(),
                                quorvel::testing::kReferenceMediaTool);
    }

    // Builds a sample from the pool with the payload spread over its buffer chain. frameEnd
    // matters for video: the driver sends nothing until a sample has it set.
    MediaSamplePtr makeSample(const Bytes& payload, Time time, bool clean, bool frameEnd) {
        MediaSamplePtr sample = pool->allocateSample(1, payload.size());
        sample->info.time = time;
        sample->info.clean = clean;
        sample->info.frameEnd = frameEnd;
        auto from = payload.begin();
        // The buffers come already sized, so the walk copies what each one holds and moves on by
        // as much.
        for (BufferHeader* p = sample->data.get()->first(); p != nullptr; p = p->next) {
            std::copy_n(from, p->size, p->data());
            from += p->size;
        }
        return sample;
    }

    // H.264 from libx264 with `options`, one sample per NAL unit, a picture's last
    // slice marked as its end; packet times come from a Matroska copy, whose
    // packets are in decode order with display times.
    Track h264Track(const std::vector<std::string>& options) {
        // The Matroska file supplies the packet times, and the raw file made from it supplies the
        // NAL units. Both hold the same coded pictures in the same order, so time number n belongs
        // to picture number n.
        const std::string mkv = dir.file("clip.mkv");
        const std::string raw = dir.file("clip.h264");
        std::vector<std::string> encode{
            "-f",      "lavfi",    "-i",     "testsrc=size=176x144:rate=25", "-t", "1", "-c:v",
            "libx264", "-pix_fmt", "yuv420p"};
        // The CLI applies options to the output named after them, so the case's own options must
        // come before the file name.
        encode.insert(encode.end(), options.begin(), options.end());
        encode.push_back(mkv);
        ffmpeg(encode);
        // Matroska stores NAL units with length prefixes; the filter writes the start codes that
        // splitAnnexB() needs.
        ffmpeg({"-i", mkv, "-c:v", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", raw});
        std::vector<Time> times;
        std::istringstream pts(::quorvel::testing::runMediaTool(
            "ffprobe",
            {"-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", mkv}));
        for (std::string line; std::getline(pts, line);) {
            if (!line.empty()) {
                // Matroska times are in milliseconds. At 25 pictures a second a pts of 40 becomes
                // 40000 above the base of 1000 seconds.
                times.emplace_back(Time::fromSeconds(1000).toTimestamp() +
                                   std::stoull(line) * 1000);
            }
        }
        Track track;
        track.metadata->mediaType = mtype::Video;
        track.metadata->codec = mtype::H264;
        track.metadata->clockRate = 90000;
        std::vector<Bytes> units = splitAnnexB(readFile(raw));
        auto isSlice = [](const Bytes& unit) {
            // The low five bits of the first byte give the NAL unit type: 1 is a slice of an
            // ordinary picture, 5 a slice of a key picture.
            const uint8_t type = unit[0] & 0x1f;
            return type == 1 || type == 5;
        };
        // A slice whose first_mb_in_slice is not 0 goes on with the picture before.
        auto continuesPicture = [&](std::size_t i) {
            // The number is Exp-Golomb coded, which writes 0 as a single 1 bit. A set top bit
            // after the header byte thus starts a new picture. Past the last unit the answer is
            // false, so the final slice ends its picture.
            return i < units.size() && isSlice(units[i]) && units[i].size() > 1 &&
                   (units[i][1] & 0x80) == 0;
        };
        std::size_t picture = 0;
        for (std::size_t i = 0; i < units.size(); ++i) {
            Bytes& unit = units[i];
            const uint8_t type = unit[0] & 0x1f;
            // Sequence (7) and picture (8) parameter sets travel in the metadata, and the driver
            // puts them in front of the packet. Those before the first finished picture are kept;
            // repeats later in the stream are left out.
            if (type == 7 || type == 8) {
                if (picture == 0) {
                    track.metadata->configuration.push_back(std::move(unit));
                }
                continue;
            }
            // With three slices a picture, the first two are followed by a continuing slice and
            // get no end mark; the third does.
            const bool pictureEnd = isSlice(unit) && !continuesPicture(i + 1);
            const Time time = picture < times.size() ? times[picture] : Time();
            // SEI units (6) count as clean like key slices, so one ahead of a key picture gets in
            // while the driver still waits for a clean sample.
            track.samples.push_back(makeSample(unit, time, type == 5 || type == 6, pictureEnd));
            picture += pictureEnd ? 1 : 0;
        }
        // A different count would mean that times and pictures had slipped against each other.
        EXPECT_EQ(picture, times.size());
        track.displayTimes = times;
        // The packet times are in decode order, for example 0, 80, 40 for I, P and B; sorted, they
        // are the order in which pictures come out.
        std::sort(track.displayTimes.begin(), track.displayTimes.end());
        track.md5s = frameMd5s(ffmpeg({"-i", raw, "-f", "framemd5", "-"}));
        return track;
    }

    // Offers every sample until it is taken, reading frames after each offer as
    // the decoder thread does, then drains.
    std::vector<MediaFramePtr> decodeAll(DecoderDriver& driver,
                                         const std::vector<MediaSamplePtr>& samples) {
        std::vector<MediaFramePtr> frames;
        int calls = 0;
        for (const MediaSamplePtr& sample : samples) {
            // A refused sample must be offered again after reading, or its picture would be lost.
            // The counter grows only on refusals and runs on over all samples, so it bounds the
            // whole loop.
            while (!driver.decode(sample) && ++calls < kMaxCalls) {
                readAll(driver, frames);
            }
            readAll(driver, frames);
        }
        // Reordering keeps the last pictures inside the decoder, and only a flush brings them out.
        driver.flush();
        readAll(driver, frames);
        return frames;
    }

    static void readAll(DecoderDriver& driver, std::vector<MediaFramePtr>& frames) {
        for (int i = 0; i < kMaxCalls; ++i) {
            // Set before each call, so that the check below proves readFrame() cleared it for this
            // frame.
            bool more = true;
            MediaFramePtr frame = driver.readFrame(more);
            if (!frame) {
                return;
            }
            EXPECT_FALSE(more);
            frames.push_back(frame);
        }
    }

    static void expectPictures(const std::vector<MediaFramePtr>& frames, const Track& track,
                               std::size_t firstPicture = 0) {
        // An assertion, not an expectation: the loop indexes the reference by the number of
        // frames, which must match first. firstPicture leaves out that many pictures from the
        // start of the reference.
        ASSERT_EQ(frames.size(), track.md5s.size() - firstPicture);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(pictureMd5(*frames[i]), track.md5s[firstPicture + i]) << "picture " << i;
            EXPECT_EQ(frames[i]->getSampleInfo().time, track.displayTimes[firstPicture + i])
                << "picture " << i;
        }
    }

    struct AudioTrack {
        std::shared_ptr<media::TrackMetadata> metadata = std::make_shared<media::TrackMetadata>();
        std::vector<MediaSamplePtr> samples;
        std::string pcm;  // the CLI's decoding
    };

    // One second of G.711, 20 ms a sample.
    AudioTrack mulawTrack() {
        const std::string path = dir.file("tone.mulaw");
        // One second gives 8000 bytes, which are cut into 50 samples of 160.
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-ar",
                "8000", "-ac", "1", "-f", "mulaw", path});
        const Bytes stream = readFile(path);
        AudioTrack track;
        track.pcm =
            ffmpeg({"-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", path, "-f", "s16le", "-"});
        track.metadata->mediaType = mtype::Audio;
        track.metadata->codec = mtype::G711;
        track.metadata->clockRate = 8000;
        track.metadata->bitRate = 64000;
        for (std::size_t at = 0; at < stream.size(); at += kMulawSampleBytes) {
            const Bytes piece(stream.begin() + static_cast<long>(at),
                              stream.begin() + static_cast<long>(std::min(stream.size(),
                                                                          at + kMulawSampleBytes)));
            // The times are only distinct labels: the byte offset is added as seconds, giving 10,
            // 170, 330 and so on. No sample is clean, which audio does not need to be admitted.
            track.samples.push_back(makeSample(piece, Time::fromSeconds(10 + at), false, true));
        }
        return track;
    }

    // Mono sound has a single plane, so buffer 0 of each frame, joined in order, is the whole
    // decoding.
    static Bytes pcmOf(const std::vector<MediaFramePtr>& frames) {
        Bytes decoded;
        for (const MediaFramePtr& frame : frames) {
            const MediaDataBuffer& plane = frame->getBuffer(0);
            decoded.insert(decoded.end(), plane.data, plane.data + plane.length);
        }
        return decoded;
    }

    quorvel::testing::TempDir dir;
    // Declared before the pool, which is built from it.
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(4096);
    std::shared_ptr<SamplePool> pool = std::make_shared<SamplePool>(buffers);
};

TEST_F(DriverTest, H264PicturesMatchTheReferenceAndCarryTheirOwnSamplesTime) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
    };
    // From no reordering to B-frames that serve as references themselves, so the distance between
    // coding and display order grows from case to case.
    const Case cases[] = {
        {"baseline", {"-profile:v", "baseline"}},
        {"high with B-frames", {"-profile:v", "high", "-bf", "2"}},
        {"high with pyramid B-frames", {"-profile:v", "high", "-bf", "3", "-b_strategy", "0"}},
        // Each slice its own sample, the picture's last one marking its end.
        {"pyramid B-frames in three slices a picture",
         {"-profile:v", "high", "-bf", "3", "-b_strategy", "0", "-slices", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Track track = h264Track(c.options);
        quorvel::testing::LogCapture log("ffmpegdec");
        // Without an acceleration context the driver goes straight to a software decoder.
        FfmpegDecoderDriver driver(mtype::Video, nullptr);
        driver.setTrackInfo(track.metadata);
        expectPictures(decodeAll(driver, track.samples), track);
        // The driver logs this when it drops a picture whose number is not among its waiting
        // packets.
        EXPECT_FALSE(log.contains("Can't find sample info"));
    }
}

TEST_F(DriverTest, MjpegPicturesMatchTheReference) {
    // Half a second at 10 pictures a second gives five files. The odd size makes the chroma planes
    // round up, to 81 by 61.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=161x121:rate=10", "-t", "0.5", "-c:v", "mjpeg",
            "-pix_fmt", "yuvj420p", "-f", "image2", dir.file("picture%02d.jpg")});
    std::vector<std::string> pictures;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        pictures.push_back(entry.path().string());
    }
    // A directory is listed in no fixed order. The two-digit names sort by number, which puts the
    // pictures back in sequence.
    std::sort(pictures.begin(), pictures.end());
    Track track;
    track.metadata->mediaType = mtype::Video;
    track.metadata->codec = mtype::Mjpeg;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        track.displayTimes.push_back(Time::fromSeconds(100 + i));
        // A JPEG file is a whole picture that needs no other, so each sample is both clean and a
        // frame end.
        track.samples.push_back(
            makeSample(readFile(pictures[i]), track.displayTimes[i], true, true));
        // Full range as JPEG codes it, brought to the limited range the renderers read.
        track.md5s.push_back(
            frameMd5s(ffmpeg(quorvel::testing::asDrawn({"-i", pictures[i], "-f", "framemd5", "-"})))
                .at(0));
    }
    FfmpegDecoderDriver driver(mtype::Video, nullptr);
    driver.setTrackInfo(track.metadata);
    expectPictures(decodeAll(driver, track.samples), track);
}

TEST_F(DriverTest, ABrokenSampleIsLoggedAndDecodingRecoversAtTheNextKeyPicture) {
    // A key picture comes every five pictures, and with scene cut detection off no others are put
    // in between.
    const Track track = h264Track({"-profile:v", "baseline", "-g", "5", "-sc_threshold", "0"});
    struct Case {
        std::string name;
        Bytes payload;
    };
    // 0x65 & 0x1f is 5, a key slice with nothing but ones behind its header; 0x41 & 0x1f is 1, an
    // ordinary slice cut off after two bytes.
    const Case cases[] = {
        {"garbage slice", Bytes{0x65, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"truncated slice", Bytes{0x41, 0x9a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The broken sample stands in for the second picture; the pictures from the
        // next key picture on must come out as the reference has them.
        std::vector<MediaSamplePtr> samples(track.samples.begin(), track.samples.end());
        std::size_t slices = 0;
        std::size_t broken = 0;
        std::size_t nextKey = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The counter moves at each sample that ends a picture, and the second such sample is
            // replaced. The replacement keeps the time and the end mark, so the driver still sends
            // it as a packet of its own.
            if (samples[i]->info.frameEnd && ++slices == 2) {
                broken = i;
                samples[i] = makeSample(c.payload, samples[i]->info.time, false, true);
            } else if (broken != 0 && nextKey == 0 && samples[i]->info.clean) {
                nextKey = slices;
            }
        }
        ASSERT_GT(nextKey, 0u);
        quorvel::testing::LogCapture driverLog("ffmpegdec");
        quorvel::testing::LogCapture codecLog("ffmpeg");
        FfmpegDecoderDriver driver(mtype::Video, nullptr);
        driver.setTrackInfo(track.metadata);
        const std::vector<MediaFramePtr> frames = decodeAll(driver, samples);
        // The error may show up in the driver's channel or in FFmpeg's own, depending on which of
        // them notices it, so a line in either is enough.
        EXPECT_FALSE(driverLog.lines().empty() && codecLog.lines().empty());
        // Must hold before the subtraction below, which would wrap around in an unsigned type.
        ASSERT_GE(frames.size(), track.md5s.size() - nextKey);
        // How many pictures come out before the recovery is left open, so the comparison takes the
        // frames from the end.
        const std::size_t skipped = frames.size() - (track.md5s.size() - nextKey);
        expectPictures(
            std::vector<MediaFramePtr>(frames.begin() + static_cast<long>(skipped), frames.end()),
            track, nextKey);
    }
}

TEST_F(DriverTest, ARefusedSampleIsTakenWholeWhenOfferedAgain) {
    const Track track = h264Track({"-profile:v", "high", "-bf", "2"});
    FfmpegDecoderDriver driver(mtype::Video, nullptr);
    driver.setTrackInfo(track.metadata);
    // Nothing is read until the decoder refuses a sample.
    std::size_t next = 0;
    // Stops at the first refusal, with next at the refused sample. The earlier ones are inside the
    // decoder or its packet.
    while (next < track.samples.size() && driver.decode(track.samples[next])) {
        ++next;
    }
    ASSERT_LT(next, track.samples.size()) << "the decoder never asked for its pictures";
    // A refusal cuts the sample's bytes off the packet again, so repeating the offer adds nothing
    // twice.
    EXPECT_FALSE(driver.decode(track.samples[next])) << "refused again while still full";
    std::vector<MediaFramePtr> frames;
    readAll(driver, frames);
    // Begins with the refused sample itself. Its picture matches the reference only if its bytes
    // went in exactly once.
    const std::vector<MediaFramePtr> rest = decodeAll(
        driver, std::vector<MediaSamplePtr>(track.samples.begin() + static_cast<long>(next),
                                            track.samples.end()));
    frames.insert(frames.end(), rest.begin(), rest.end());
    expectPictures(frames, track);
}

TEST_F(DriverTest, ARefusedAudioSampleIsDecodedOnce) {
    const AudioTrack track = mulawTrack();
    FfmpegDecoderDriver driver(mtype::Audio, nullptr);
    driver.setTrackInfo(track.metadata);
    // The decoder holds few blocks until they are read, then refuses the next.
    std::size_t refused = 0;
    while (refused < track.samples.size() && driver.decode(track.samples[refused])) {
        ++refused;
    }
    ASSERT_LT(refused, track.samples.size()) << "the decoder never asked for its blocks";
    std::vector<MediaFramePtr> frames;
    readAll(driver, frames);
    ASSERT_TRUE(driver.decode(track.samples[refused]));
    readAll(driver, frames);
    // Samples 0 to refused have been taken, each 160 bytes that decode to two bytes apiece. If
    // refused is 1, that makes 640 bytes; a sample decoded twice would add 320.
    const std::size_t bytes = (refused + 1) * kMulawSampleBytes * 2;
    EXPECT_TRUE(pcmOf(frames) == Bytes(track.pcm.begin(), track.pcm.begin() + bytes))
        << pcmOf(frames).size() << " bytes decoded";
}

TEST_F(DriverTest, AfterAFlushDecodeWaitsForThePicturesThenStartsAgain) {
    const Track track = h264Track({"-profile:v", "high", "-bf", "2"});
    FfmpegDecoderDriver driver(mtype::Video, nullptr);
    driver.setTrackInfo(track.metadata);
    for (const MediaSamplePtr& sample : track.samples) {
        std::vector<MediaFramePtr> ignored;
        while (!driver.decode(sample)) {
            readAll(driver, ignored);
        }
        readAll(driver, ignored);
    }
    driver.flush();
    // This sample is only a probe. It is refused as long as packets wait for their pictures, and
    // comes first again in the second run.
    EXPECT_FALSE(driver.decode(track.samples.front())) << "pictures are still inside";
    std::vector<MediaFramePtr> drained;
    // Reading until null ends the drain. The next decode() then restarts the decoder before it
    // takes a sample.
    readAll(driver, drained);
    EXPECT_FALSE(drained.empty());
    // The same decoder decodes the whole track again from its start.
    expectPictures(decodeAll(driver, track.samples), track);
}

TEST_F(DriverTest, ClearKeepsAWorkingDecoder) {
    const Track track = h264Track({"-profile:v", "high", "-bf", "2"});
    FfmpegDecoderDriver driver(mtype::Video, nullptr);
    driver.setTrackInfo(track.metadata);
    for (std::size_t i = 0; i < track.samples.size() / 2; ++i) {
        // Nothing is read here, so the decoder may refuse some samples. The result can be ignored
        // because clear() throws this half away.
        driver.decode(track.samples[i]);
    }
    driver.clear();
    bool more = true;
    EXPECT_FALSE(driver.readFrame(more)) << "clear dropped the pending pictures";
    // Packet numbers go on counting across the clear, so a picture of the first half could not be
    // paired with a sample of this run.
    expectPictures(decodeAll(driver, track.samples), track);
}

TEST_F(DriverTest, AudioKeepsDecodingAfterAClear) {
    const AudioTrack track = mulawTrack();
    FfmpegDecoderDriver driver(mtype::Audio, nullptr);
    driver.setTrackInfo(track.metadata);
    const std::vector<MediaSamplePtr>& samples = track.samples;
    const std::string& expected = track.pcm;
    const std::size_t half = samples.size() / 2;
    decodeAll(driver, std::vector<MediaSamplePtr>(samples.begin(), samples.begin() + half));
    // decodeAll() has flushed, so this clears a drained decoder and leaves it awaiting a key.
    // Audio must get past that state without a clean sample.
    driver.clear();
    const std::vector<MediaFramePtr> frames =
        decodeAll(driver, std::vector<MediaSamplePtr>(samples.begin() + half, samples.end()));
    // One frame for each of the 25 remaining samples shows that none was dropped while starting
    // again.
    ASSERT_EQ(frames.size(), samples.size() - half);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->getSampleInfo().time, samples[half + i]->info.time);
    }
    // The first 25 samples account for 25 * 160 * 2 = 8000 bytes of the reference.
    const std::size_t offset = half * kMulawSampleBytes * 2;
    EXPECT_TRUE(pcmOf(frames) ==
                Bytes(expected.begin() + static_cast<long>(offset), expected.end()));
}

TEST_F(DriverTest, ASampleBeforeTheTrackIsKnownIsDropped) {
    FfmpegDecoderDriver driver(mtype::Video, nullptr);
    // The sample counts as consumed, because a false would have the caller offer it over and over
    // with no decoder to take it.
    EXPECT_TRUE(driver.decode(makeSample(Bytes{0x65, 0x88}, Time(), true, true)));
    bool more = true;
    EXPECT_FALSE(driver.readFrame(more));
    // An empty read leaves the flag as the caller set it.
    EXPECT_TRUE(more);
}

TEST_F(DriverTest, GpuDecoderFallsBackToSoftwareAtTheFirstPacketOnly) {
    const Track track = h264Track({"-profile:v", "high", "-bf", "2"});
    struct Case {
        std::string name;
        bool failFirstPacket;
    };
    const Case cases[] = {{"GPU decoder works", false}, {"GPU decoder refuses", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held outside the driver's scope, so that its counts can still be read after the driver
        // and its frames are gone.
        auto control = std::make_shared<testing::FakeAccelerationControl>();
        control->failFirstPacket(c.failFirstPacket);
        {
            FfmpegDecoderDriver driver(mtype::Video,
                                       std::make_shared<testing::FakeAccelerationContext>(control));
            driver.setTrackInfo(track.metadata);
            EXPECT_TRUE(driver.accelerated());
            std::vector<MediaFramePtr> frames;
            int refusals = 0;
            for (const MediaSamplePtr& sample : track.samples) {
                while (!driver.decode(sample) && ++refusals < kMaxCalls) {
                    readAll(driver, frames);
                }
                readAll(driver, frames);
            }
            // The fallback refuses exactly one sample, the one that completes the first packet.
            // Offered again, it goes to the software decoder, and the pictures below show that
            // none was lost in the change.
            EXPECT_EQ(refusals, c.failFirstPacket ? 1 : 0);
            EXPECT_EQ(driver.accelerated(), !c.failFirstPacket);
            EXPECT_EQ(control->liveContexts(), 1) << "the driver holds its GPU decoder";
            driver.flush();
            readAll(driver, frames);
            expectPictures(frames, track);
            for (const MediaFramePtr& frame : frames) {
                EXPECT_GT(frame->getBufferCount(), 0u) << "software pictures have CPU planes";
            }
        }
        // The inner scope has ended, which destroyed the frames as well as the driver, so neither
        // can still hold the context or a device.
        EXPECT_EQ(control->liveContexts(), 0);
        EXPECT_EQ(control->liveDevices(), 0) << "a device reference outlived its decoder";
    }
}

}  // namespace
}  // namespace quorvel::ffmpeg
