/*
 * Checks the simulated device from the far end of a real loopback socket: a DeviceClient plays the
 * engine, while the test also holds the DeviceConnection that serves it. Wire objects are compared
 * with hand-written hex, so a mistake shared by an encoder and its decoder still shows. The
 * fixtures connect client and device before each test body, and DeviceMediaTest adds a clip to
 * stream. The device fills its ReceivedLog while it runs, so several tests wait on the log with a
 * deadline.
 */
#include "tests/support/device/device_simulator.h"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/device/device_client.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing::device {
namespace {

using namespace std::chrono_literals;

// Upper bound for things that should happen. A wait that succeeds returns early, so only a failure
// costs the full time, whereas an expected silence costs all of kQuiet.
constexpr auto kWait = 5s;
// Nothing more arrives within this when a test expects silence.
constexpr auto kQuiet = 200ms;

// Members are destroyed in reverse order: the test's hold on the connection goes first, then the
// client hangs up, and the device is torn down last.
class DeviceSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<DeviceClient>(device_.port());
        ASSERT_TRUE(client_->connected());
        // The kernel completes a connect from the listen queue before the device has accepted it,
        // so the client being connected does not yet mean that a DeviceConnection exists.
        connection_ = device_.waitForConnection(0, kWait);
        ASSERT_NE(connection_, nullptr);
    }

    DeviceClient& client() { return *client_; }

    DeviceSimulator device_;
    std::unique_ptr<DeviceClient> client_;
    std::shared_ptr<DeviceConnection> connection_;
};

// The status keeps its default, kOk, so the encoded request carries zero there.
Control request(uint16_t code, uint16_t sequence,
                std::map<std::string, std::string> parameters = {}) {
    Control control;
    control.kind = kRequest;
    control.code = code;
    control.sequence = sequence;
    control.parameters = std::move(parameters);
    return control;
}

// Pins the layout of each object. Numbers are big-endian and the length field counts the 8-byte
// header too: a sack is 8 + 4 + 4 = 16 bytes, written 00 00 00 10.
TEST_F(DeviceSimulatorTest, SendsObjectsInTheirWireBytes) {
    Control keepAlive = request(kKeepAlive, 0);
    // A ctrl without parameters takes 18 bytes, and each one-letter pair adds 2 + 1 + 2 + 1 = 6,
    // so this one is 30 bytes, 0x1E. The map sorts its keys, which fixes the order on the wire.
    Control twoParameters = request(kStartStream, 1, {{"b", "2"}, {"a", "1"}});
    Sample sample;
    sample.trackId = 1;
    // 36 header bytes and 1000 of payload make 1036, 0x040C in the length field. The data offset
    // byte is 0x24 for 36, and the flags byte is 02 because frameEnd is true by default.
    sample.payload.assign(1000, 0xAB);
    const struct {
        const char* what;
        Bytes object;
        // Only the leading bytes are spelled out, so the long sample needs just two of its payload
        // bytes here.
        std::string expectedHead;
    } cases[] = {
        {"sack 5/7", encode(SampleAck{5, 7}), "73 61 63 6B 00 00 00 10 00 00 00 05 00 00 00 07"},
        {"ctrl request 5", encode(keepAlive),
         "63 74 72 6C 00 00 00 12 00 00 00 05 00 00 00 00 00 00"},
        {"ainf 1: 8000 Hz, 1 channel, 16 bits", encode(AudioInfo{1, 1, 16, 8000}),
         "61 69 6E 66 00 00 00 10 00 01 01 10 00 00 1F 40"},
        {"ctrl with keys b, a: a goes first", encode(twoParameters),
         "63 74 72 6C 00 00 00 1E 00 00 00 01 00 01 00 00 00 02 "
         "00 01 61 00 01 31 00 01 62 00 01 32"},
        {"ssec with all flags, cookie 0x0102, text \"x\"",
         encode(Section{true, true, true, 0x0102, "x"}),
         "73 73 65 63 00 00 00 0F 00 07 01 02 00 01 78"},
        {"vinf 2: 320x240", encode(VideoInfo{2, 320, 240}),
         "76 69 6E 66 00 00 00 14 00 02 00 00 00 00 01 40 00 00 00 F0"},
        {"trak without blobs",
         encode(Track{3, kVideo, kH264, 90000, 0x0102030405060708, 0x0A0B0C0D, 64000, 100, {}}),
         "74 72 61 6B 00 00 00 2A 00 03 01 03 00 01 5F 90 01 02 03 04 05 06 07 08 "
         "0A 0B 0C 0D 00 00 00 00 00 00 FA 00 00 00 00 64 00 00"},
        {"smpl with a 1000-byte payload", encode(sample),
         "73 6D 70 6C 00 00 04 0C 00 01 24 02 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 AB AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(connection_->send(c.object));
        const auto received = client().receiveObject();
        ASSERT_TRUE(received.has_value());
        const Bytes expected = testing::bytesFromHex(c.expectedHead);
        // Must stop the test when it fails: the range built below would otherwise run past the end
        // of a short object.
        ASSERT_GE(received->size(), expected.size());
        EXPECT_EQ(Bytes(received->begin(), received->begin() + static_cast<long>(expected.size())),
                  expected);
    }
}

// Feeds the decoders bytes that the encoders here would not produce. Some deviations are
// tolerated, such as a missing cookie or unknown flag bits, while a wrong length or an offset
// inside the header makes the result empty.
TEST(DeviceObjectsTest, DecodesWhatAnEngineMaySendAndRefusesWhatBreaksTheRules) {
    const struct {
        const char* what;
        std::string hex;
        std::function<bool(const Bytes&)> check;
    } cases[] = {
        {"sack without cookie reads cookie 0", "73 61 63 6B 00 00 00 0C 00 00 00 09",
         [](const Bytes& b) {
             // Twelve bytes hold the header and the sample number only. The optional is tested
             // first, so a refused object fails the check instead of being dereferenced.
             const auto ack = decodeSampleAck(b);
             return ack && ack->sampleNumber == 9 && ack->cookie == 0;
         }},
        {"sack of two body bytes fails", "73 61 63 6B 00 00 00 0A 00 09",
         [](const Bytes& b) { return !decodeSampleAck(b); }},
        {"ssec flags word 0x0107 sets all three flags", "73 73 65 63 00 00 00 0E 01 07 00 04 00 00",
         [](const Bytes& b) {
             // 0x0107 is the three known flags, 0x0007, plus a higher bit that must not disturb
             // them.
             const auto s = decodeSection(b);
             return s && s->firstFlag && s->secondFlag && s->transcoded && s->cookie == 4;
         }},
        {"smpl with data offset 35 is refused",
         "73 6D 70 6C 00 00 00 25 00 01 23 03 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 AA",
         [](const Bytes& b) { return !decodeSample(b); }},
        {"smpl with data offset 40 starts its payload 4 bytes later",
         "73 6D 70 6C 00 00 00 2A 00 01 28 03 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 EE EE EE EE 55 66",
         [](const Bytes& b) {
             // The object has 42 bytes and its offset byte is 0x28, or 40. The four EE bytes
             // between the 36-byte header and the offset are skipped, leaving 55 66. Flags 03 set
             // both clean and frameEnd.
             const auto s = decodeSample(b);
             return s && s->payload == Bytes{0x55, 0x66} && s->clean && s->frameEnd;
         }},
        {"vinf with a non-zero reserved field parses",
         "76 69 6E 66 00 00 00 14 00 01 FF FF 00 00 00 10 00 00 00 20",
         [](const Bytes& b) {
             // FF FF fills the two bytes that the encoder writes as zero. Width and height are
             // still read from their places behind it.
             const auto v = decodeVideoInfo(b);
             return v && v->width == 16 && v->height == 32;
         }},
        {"vinf with 8 body bytes fails", "76 69 6E 66 00 00 00 10 00 01 00 00 00 00 00 10",
         [](const Bytes& b) { return !decodeVideoInfo(b); }},
        {"ctrl repeating a key keeps the first value",
         "63 74 72 6C 00 00 00 24 00 02 00 64 00 00 00 00 00 02 "
         "00 01 6B 00 01 31 00 01 6B 00 01 32 00 00 00 00 00 00",
         [](const Bytes& b) {
             // The two pairs end at 18 + 6 + 6 = 30 of the 36 bytes, so this also shows that
             // trailing bytes after the last parameter are accepted.
             const auto c = decodeControl(b);
             return c && c->parameters.size() == 1 && c->parameters.at("k") == "1";
         }},
        {"ctrl whose length field disagrees with its size fails",
         "63 74 72 6C 00 00 00 13 00 00 00 05 00 00 00 00 00 00",
         [](const Bytes& b) { return !decodeControl(b); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.check(testing::bytesFromHex(c.hex)));
    }
}

// Both limits are inclusive: 16 blobs of 512 bytes pass. The refused tracks break one limit at a
// time, 17 blobs of a single byte and then one blob of 513.
TEST(DeviceObjectsTest, TrackBlobsAreBoundInCountAndLength) {
    auto trackWith = [](size_t blobs, size_t length) {
        Track track;
        track.trackId = 1;
        track.blobs.assign(blobs, Bytes(length, 0x5A));
        return encode(track);
    };
    // The smallest track is the 8-byte header and 34 bytes of fixed fields, the last two of which
    // count the blobs.
    EXPECT_EQ(encode(Track{}).size(), 42u);
    const auto full = decodeTrack(trackWith(16, 512));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->blobs.size(), 16u);
    EXPECT_FALSE(decodeTrack(trackWith(17, 1)));
    EXPECT_FALSE(decodeTrack(trackWith(1, 513)));
}

// Sends each kind of control object over one connection. The answers carry the code and sequence
// of the request, whether the reply was scripted or is the device's own.
TEST_F(DeviceSimulatorTest, AnswersControlRequestsAsScriptedOrAsADeviceDoes) {
    device_.controls().script(kStartStream, {5, {{"reason", "token"}}});
    ControlScript::Reply silent;
    // Silence has to be scripted. A request that has no script is still answered, as code 42 is
    // below with kUnknownCommand.
    silent.silent = true;
    device_.controls().script(kChangeStream, silent);
    const struct {
        const char* what;
        Control sent;
        std::optional<Control> expected;
    } cases[] = {
        {"scripted StartStream", request(kStartStream, 3, {{"cookie", "1"}}),
         Control{kResponse, kStartStream, 3, 5, {{"reason", "token"}}}},
        {"KeepAlive is answered with sequence 0", request(kKeepAlive, 0),
         Control{kResponse, kKeepAlive, 0, kOk, {}}},
        {"an unknown request", request(42, 7), Control{kResponse, 42, 7, kUnknownCommand, {}}},
        {"a notification is not answered",
         Control{kNotification, kPtzMove, 1, kOk, {{"cameraId", "c"}}}, std::nullopt},
        {"a response is not answered", Control{kResponse, kStartStream, 1, kOk, {}}, std::nullopt},
        {"a silent script sends nothing", request(kChangeStream, 4, {{"url", "rtsp://x"}}),
         std::nullopt},
        {"StartBackchannel names every camera of the request",
         request(kStartBackchannel, 1,
                 {{"cookie", "1"},
                  {"content",
                   R"([{"cameraId":"cam1","authToken":""},{"cameraId":"cam2","authToken":"t"}])"}}),
         Control{
             kResponse,
             kStartBackchannel,
             1,
             kOk,
             {{"content", R"([{"cameraId":"cam1","status":0},{"cameraId":"cam2","status":0}])"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client().send(encode(c.sent)));
        if (c.expected) {
            const auto answer = client().receiveObject();
            ASSERT_TRUE(answer.has_value());
            // Comparing whole encodings also covers the sequence, the status and the order of the
            // parameters.
            EXPECT_EQ(*answer, encode(*c.expected));
        } else {
            // Waits out kQuiet in full. A stray answer would otherwise be taken for the answer to
            // the next case, since the cases share the connection.
            EXPECT_FALSE(client().receiveObject(kQuiet).has_value());
        }
    }
    // Every request reached the log whole, in order.
    const auto logged = device_.received().objects("ctrl");
    // The count includes the cases that got no answer: staying silent does not keep an object out
    // of the log.
    ASSERT_EQ(logged.size(), std::size(cases));
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].bytes, encode(cases[i].sent));
        EXPECT_EQ(logged[i].connection, 0);
    }
}

// The request as a whole is answered kOk while each camera has its own status inside content.
// Audio is then kept for the accepted camera only.
TEST_F(DeviceSimulatorTest, BackchannelSinkAnswersPerCameraAndKeepsTheAudioOfOpenCameras) {
    BackchannelSink& sink = device_.controls().backchannels();
    // Both cameras want the token "good". The request below gives cam2 "bad", which yields status
    // 5, kNotAuthorized, while cam3 gets its preset 7, kMaxStreams, whatever its token.
    sink.requireToken("cam1", "good");
    sink.requireToken("cam2", "good");
    sink.answerWith("cam3", kMaxStreams);
    ASSERT_TRUE(client().send(encode(request(
        kStartBackchannel, 2,
        {{"cookie", "1"},
         {"content",
          R"([{"cameraId":"cam1","authToken":"good"},)"
          R"({"cameraId":"cam2","authToken":"bad"},{"cameraId":"cam3","authToken":""}])"}}))));
    const auto answer = client().receiveObject();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, encode(Control{kResponse,
                                      kStartBackchannel,
                                      2,
                                      kOk,
                                      {{"content", R"([{"cameraId":"cam1","status":0},)"
                                                   R"({"cameraId":"cam2","status":5},)"
                                                   R"({"cameraId":"cam3","status":7}])"}}}));

    // A sample sent ahead of the track description is recorded as a fault, yet the connection goes
    // on and the bytes 9, 9 still count as audio.
    Sample early;
    early.payload = {9, 9};
    ASSERT_TRUE(client().send(encode(early)));
    ASSERT_TRUE(device_.received().waitForFault("without a track description", kWait));
    Track track;
    track.mediaType = kAudio;
    track.codecType = kG711;
    ASSERT_TRUE(client().send(encode(track)));
    Sample audio;
    audio.payload = {1, 2, 3};
    ASSERT_TRUE(client().send(encode(audio)));
    // Five bytes are the two of the early sample and the three sent after the track.
    ASSERT_TRUE(sink.waitForAudio("cam1", 5, kWait));
    EXPECT_EQ(sink.audio("cam1"), (Bytes{9, 9, 1, 2, 3}));
    EXPECT_TRUE(sink.audio("cam2").empty());
    EXPECT_TRUE(sink.audio("cam3").empty());
}

// A device's stream as the engine's side of the connection sees it: every
// object, with each sample acknowledged as it arrives.
struct ReceivedStream {
    std::vector<Bytes> objects;
    std::vector<Sample> samples;
};

// Collects objects until the expected samples are in, a receive times out or the bound is reached.
// It returns right after the last expected sample, so whatever the device sends next is left for
// the caller to read.
ReceivedStream receiveStream(DeviceClient& client, uint16_t cookie, size_t expectedSamples,
                             bool acknowledge) {
    ReceivedStream stream;
    // Bounded by the number of objects a one-second clip can hold.
    for (size_t i = 0; i < expectedSamples + 16 && stream.samples.size() < expectedSamples; ++i) {
        // With acknowledgements the stream should keep moving, so a long wait is fine. Without
        // them it stalls at its window, and a short silence is what ends the loop.
        auto object = client.receiveObject(acknowledge ? kWait : kQuiet);
        if (!object) {
            break;
        }
        // Any other object decodes to empty here and is kept in objects alone.
        if (const auto sample = decodeSample(*object)) {
            stream.samples.push_back(*sample);
            if (acknowledge) {
                // The number is the count of samples so far, starting at 1: after the third sample
                // it is 3. The cookie tells the device which stream is meant.
                client.send(
                    encode(SampleAck{static_cast<uint32_t>(stream.samples.size()), cookie}));
            }
        }
        // Moved only now, because decodeSample above still reads the object.
        stream.objects.push_back(std::move(*object));
    }
    return stream;
}

int unitType(const Sample& sample) {
    // The low five bits of the first byte are the H.264 NAL unit type: 5 is an IDR slice, 7 a
    // sequence and 8 a picture parameter set. An empty payload makes at() throw.
    return sample.payload.at(0) & 0x1F;
}

class DeviceMediaTest : public DeviceSimulatorTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool);
        // This override replaces the base SetUp, so client and connection exist only because it is
        // called here.
        DeviceSimulatorTest::SetUp();
        const ReferenceMedia files = makeReferenceMedia(directory_);
        media_.loadH264(files.h264Path);
        media_.loadMulaw(files.mulawPath);
    }

    TempDir directory_;
    SimulatedMedia media_;
};

// Plays the whole clip and checks the order of the objects first, then regroups the samples into
// pictures and audio to check their flags and clocks.
TEST_F(DeviceMediaTest, StreamsTracksThenNalUnitSamplesPacedByAcknowledgements) {
    StreamOptions options;
    options.cookie = 9;
    options.maxInFlight = 4;
    const size_t expected = media_.samples(options.layout).size();
    // stream() waits for acknowledgements that this thread sends, so it needs a thread of its own.
    // Called directly, it would stop after four samples.
    auto sending =
        std::async(std::launch::async, [&] { return connection_->stream(media_, options); });
    const ReceivedStream stream = receiveStream(client(), options.cookie, expected, true);
    const StreamResult result = sending.get();
    ASSERT_TRUE(result.complete) << result.failure;
    EXPECT_EQ(result.samplesSent, expected);
    // The checks below index pictures and audio by position, so a wrong count ends the test here.
    ASSERT_EQ(stream.samples.size(), expected);

    // Section, then each track's description and information, then samples.
    ASSERT_GE(stream.objects.size(), 5u);
    const auto section = decodeSection(stream.objects[0]);
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ(section->cookie, 9);
    const auto video = decodeTrack(stream.objects[1]);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->trackId, 1);
    EXPECT_EQ(video->codecType, kH264);
    EXPECT_EQ(video->clockRate, 90000u);
    ASSERT_EQ(video->blobs.size(), 2u);
    // The track's two blobs are the sequence parameter set, type 7, and the picture parameter set,
    // type 8, in that order.
    EXPECT_EQ(video->blobs[0].at(0) & 0x1F, 7);
    EXPECT_EQ(video->blobs[1].at(0) & 0x1F, 8);
    const auto size = decodeVideoInfo(stream.objects[2]);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 320u);
    EXPECT_EQ(size->height, 240u);
    const auto audio = decodeTrack(stream.objects[3]);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->codecType, kG711);
    EXPECT_EQ(audio->clockRate, 8000u);
    const auto audioInfo = decodeAudioInfo(stream.objects[4]);
    ASSERT_TRUE(audioInfo.has_value());
    EXPECT_EQ(audioInfo->sampleRate, 8000u);

    // Video: pictures in order, 3600 ticks and 40 ms apart, the last NAL unit of
    // each marked frameEnd, every unit of an IDR picture clean, the parameter sets
    // in band where the file has them: before its first picture.
    std::vector<std::vector<Sample>> pictures;
    std::vector<Sample> audioSamples;
    for (const Sample& sample : stream.samples) {
        if (sample.trackId == 2) {
            audioSamples.push_back(sample);
            continue;
        }
        ASSERT_EQ(sample.trackId, 1);
        // A sample opens a new picture when the one before it closed the last. Each new group gets
        // its first sample at once, so back().back() has something to read.
        if (pictures.empty() || pictures.back().back().frameEnd) {
            pictures.emplace_back();
        }
        pictures.back().push_back(sample);
    }
    // 25 pictures of 40 ms make up one second.
    ASSERT_EQ(pictures.size(), 25u);
    EXPECT_TRUE(pictures.back().back().frameEnd);
    size_t idrPictures = 0;
    for (size_t p = 0; p < pictures.size(); ++p) {
        SCOPED_TRACE("picture " + std::to_string(p));
        // One IDR slice makes the whole picture count as IDR, so parameter sets that travel with
        // it are expected to be clean as well.
        const bool idr = std::any_of(pictures[p].begin(), pictures[p].end(),
                                     [](const Sample& s) { return unitType(s) == 5; });
        idrPictures += idr ? 1 : 0;
        for (const Sample& unit : pictures[p]) {
            EXPECT_EQ(unit.clean, idr);
            // The timestamps follow display order, while p counts in decode order. Picture 3 with
            // a shift of 1 is shown as number 4: 14400 ticks, and 160000 microseconds after the
            // start time.
            const int64_t shown = static_cast<int64_t>(p) + media_.pictureDisplayShift(p);
            EXPECT_EQ(unit.mediaTimestamp, shown * 3600);
            EXPECT_EQ(unit.time, options.layout.startTime + shown * 40000);
        }
    }
    EXPECT_GE(idrPictures, 1u);
    // The first picture must have at least three units: the two parameter sets, equal to the
    // track's blobs, and an IDR slice at its end.
    EXPECT_EQ(unitType(pictures[0].back()), 5);
    ASSERT_GE(pictures[0].size(), 3u);
    EXPECT_EQ(pictures[0][0].payload, video->blobs[0]);
    EXPECT_EQ(pictures[0][1].payload, video->blobs[1]);
    for (size_t p = 1; p < pictures.size(); ++p) {
        for (const Sample& unit : pictures[p]) {
            EXPECT_NE(unitType(unit), 7) << "picture " << p;
        }
    }

    // Audio: 20 ms of 8 kHz mu-law each, 160 ticks apart.
    ASSERT_EQ(audioSamples.size(), 50u);
    for (size_t i = 0; i < audioSamples.size(); ++i) {
        EXPECT_EQ(audioSamples[i].payload.size(), 160u);
        EXPECT_EQ(audioSamples[i].mediaTimestamp, i * 160);
        EXPECT_TRUE(audioSamples[i].clean && audioSamples[i].frameEnd);
    }
    // Samples go out by their place in decode order, which never goes back across
    // the two tracks; a picture is shown its display shift of periods later.
    int64_t previous = 0;
    size_t picture = 0;
    for (const Sample& sample : stream.samples) {
        int64_t sent = sample.time;
        if (sample.trackId == 1) {
            // Undoes the display shift: picture 2 with a shift of 1 is stamped start + 120000 and
            // sent at start + 80000. The index moves on only at frameEnd, so all units of a
            // picture use the same shift.
            sent -= media_.pictureDisplayShift(picture) * 40000;
            picture += sample.frameEnd ? 1 : 0;
        }
        EXPECT_GE(sent, previous);
        previous = sent;
    }
    EXPECT_TRUE(device_.received().waitForCount("sack", expected, kWait));
}

// With a window of four and no valid acknowledgement, exactly four samples go out, and the stream
// then gives up once its 300 ms deadline has passed.
TEST_F(DeviceMediaTest, StreamStopsAtTheWindowWhileNothingIsAcknowledged) {
    StreamOptions options;
    options.cookie = 3;
    options.maxInFlight = 4;
    options.ackDeadline = 300ms;
    auto sending =
        std::async(std::launch::async, [&] { return connection_->stream(media_, options); });
    // Acknowledgements of another stream open nothing.
    ASSERT_TRUE(client().send(encode(SampleAck{100, 2})));
    const StreamResult result = sending.get();
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.samplesSent, 4u);
    EXPECT_NE(result.failure.find("no acknowledgement"), std::string::npos) << result.failure;
    // The samples wait in the socket after stream() has returned. Asking for 100 lets the reader
    // go on until silence, so a fifth sample would be noticed.
    EXPECT_EQ(receiveStream(client(), options.cookie, 100, false).samples.size(), 4u);
}

// The stream is started by the request instead of by the test, and the request's cookie, window
// and start time take the place of those in the options.
TEST_F(DeviceMediaTest, AnAcceptedStartStreamStreamsWithTheRequestsCookieAndTime) {
    StreamOptions options;
    options.endWithNoMoreData = true;
    options.layout.audio = false;
    device_.streamOnStart(std::make_shared<SimulatedMedia>(media_), options);
    ASSERT_TRUE(client().send(encode(
        request(kStartStream, 1,
                {{"cookie", "65543"}, {"maxinflight", "2"}, {"startTime", "1577836800000000"}}))));
    const auto answer = client().receiveObject();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(decodeControl(*answer)->status, kOk);

    // The cookie travels in 16 bits: 65543 is section cookie 7.
    const size_t expected = media_.samples(options.layout).size();
    // Cookie 65543 is 65536 + 7, so its low 16 bits are 7. The acknowledgements must name that
    // value for the stream to go on.
    const ReceivedStream stream = receiveStream(client(), 7, expected, true);
    ASSERT_EQ(stream.samples.size(), expected);
    EXPECT_EQ(decodeSection(stream.objects.at(0))->cookie, 7);
    EXPECT_EQ(stream.samples.front().time, 1577836800000000);
    // receiveStream stopped at the last expected sample, so the closing notification is still
    // unread and comes next.
    const auto end = client().receiveObject();
    ASSERT_TRUE(end.has_value());
    const auto noMoreData = decodeControl(*end);
    ASSERT_TRUE(noMoreData.has_value());
    EXPECT_EQ(noMoreData->kind, kNotification);
    EXPECT_EQ(noMoreData->code, kNoMoreData);
    EXPECT_EQ(noMoreData->parameters.at("cookie"), "7");
    const auto result = connection_->waitForPlannedStream(kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->complete) << result->failure;
}

TEST_F(DeviceMediaTest, ANewStartStreamReplacesTheRunningStream) {
    StreamOptions options;
    options.maxInFlight = 2;
    // Far longer than the test should take, so the first stream is still waiting at its window
    // when the second request arrives.
    options.ackDeadline = 10s;
    device_.streamOnStart(std::make_shared<SimulatedMedia>(media_), options);
    ASSERT_TRUE(client().send(encode(request(kStartStream, 1, {{"cookie", "1"}}))));
    // Unacknowledged, the first stream stops at its window...
    const ReceivedStream first = receiveStream(client(), 1, 100, false);
    EXPECT_EQ(first.samples.size(), 2u);
    ASSERT_TRUE(client().send(encode(request(kStartStream, 2, {{"cookie", "2"}}))));
    // ...and gives way at once to the second, long before its deadline.
    const auto answer = client().receiveObject();
    // The next object has to be the answer with sequence 2, followed by a section with cookie 2,
    // with nothing of the first stream in between.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(decodeControl(*answer)->sequence, 2);
    const auto section = client().receiveObject();
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ(decodeSection(*section)->cookie, 2);
}

// The cases share one connection, so each check must consume exactly what its action sent, and the
// case that closes the connection has to stay last.
TEST_F(DeviceSimulatorTest, MisbehavesOnCommand) {
    const Bytes raw = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
    Sample sample;
    sample.trackId = 1;
    sample.payload.assign(100, 0x11);
    const Bytes whole = encode(sample);
    const struct {
        const char* what;
        std::function<bool(DeviceConnection&)> act;
        std::function<void(DeviceClient&)> check;
    } cases[] = {
        {"raw bytes", [&](DeviceConnection& c) { return c.send(raw); },
         [&](DeviceClient& client) { EXPECT_EQ(client.receive(raw.size()), raw); }},
        {"unknown tag", [](DeviceConnection& c) { return c.sendUnknownTag(); },
         [](DeviceClient& client) {
             const auto object = client.receiveObject();
             ASSERT_TRUE(object.has_value());
             EXPECT_EQ(tagOf(*object), "zzzz");
             EXPECT_EQ(object->size(), 12u);
         }},
        {"oversized ctrl", [](DeviceConnection& c) { return c.sendOversized(); },
         [](DeviceClient& client) {
             // Large but well formed: it arrives whole and still decodes as a ctrl.
             const auto object = client.receiveObject();
             ASSERT_TRUE(object.has_value());
             EXPECT_EQ(object->size(), DeviceConnection::kOversizedLength);
             EXPECT_TRUE(decodeControl(*object).has_value());
         }},
        {"sample with a huge length", [](DeviceConnection& c) { return c.sendHugeSample(); },
         [](DeviceClient& client) {
             // Read as plain bytes, because the header claims far more than is sent and waiting
             // for the whole object would not succeed. The short wait below shows that nothing
             // follows the header.
             const Bytes header = client.receive(kSampleHeaderLength);
             ASSERT_EQ(header.size(), kSampleHeaderLength);
             EXPECT_EQ(tagOf(header), "smpl");
             EXPECT_EQ(lengthOf(header), DeviceConnection::kHugeSampleLength);
             EXPECT_TRUE(client.receive(1, kQuiet).empty());
         }},
        {"close mid-object", [&](DeviceConnection& c) { return c.sendHalfThenClose(whole); },
         [&](DeviceClient& client) {
             // The sample is 36 + 100 = 136 bytes, so 68 arrive before the connection ends. The
             // client asks for all 136 to show that no more come.
             EXPECT_EQ(client.receive(whole.size()),
                       Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
             EXPECT_TRUE(client.waitEnd());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.act(*connection_));
        c.check(client());
    }
    EXPECT_TRUE(connection_->closed());
}

// Fills the connection from `client` until its sends are refused; how many whole
// objects went out. The last one may go out in part and wait in the device.
size_t floodUntilRefused(DeviceClient& client, const Bytes& object, size_t maxObjects) {
    // Makes a full socket buffer show up as a failed or short send instead of blocking the test.
    // The descriptor stays non-blocking afterwards.
    EXPECT_EQ(::fcntl(client.fd(), F_SETFL, O_NONBLOCK), 0);
    size_t bytes = 0;
    bool refused = false;
    for (size_t i = 0; i < maxObjects && !refused; ++i) {
        const ssize_t n = ::send(client.fd(), object.data(), object.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes += static_cast<size_t>(n);
        }
        // The size is cast to signed so that an error, -1, compares as less than it. A partial
        // send counts as refused too.
        refused = n < static_cast<ssize_t>(object.size());
    }
    EXPECT_TRUE(refused) << "the sends never backed up";
    // The division drops a partial object at the end: 94 bytes of 28-byte objects count as 3.
    return bytes / object.size();
}

// Fills the log past its cap, stops the reader, floods the socket until it backs up, and then
// checks that everything sent is counted once reading resumes.
TEST_F(DeviceSimulatorTest, StopsReadingUntilToldToResume) {
    const Bytes object = encode(Control{kNotification, kPtzMove, 1, kOk, {{"pan", "0.5"}}});
    // More than the log keeps, so that the flood also shows its cap.
    constexpr size_t kWarmUpObjects = ReceivedLog::kMaxObjects + 1000;
    Bytes warmUp;
    for (size_t i = 0; i < kWarmUpObjects; ++i) {
        warmUp.insert(warmUp.end(), object.begin(), object.end());
    }
    ASSERT_TRUE(client().send(warmUp));
    // The warm-up must be counted in full before reading stops, otherwise the exact total checked
    // after the flood would be uncertain.
    ASSERT_TRUE(device_.received().waitForTotal(kWarmUpObjects, 20s));

    connection_->stopReading();
    // The engine's sends back up well before this bound.
    const size_t sent = floodUntilRefused(client(), object, 1'000'000);
    // Unchanged although the flood has filled the socket: none of it was read.
    EXPECT_EQ(device_.received().total(), kWarmUpObjects);
    connection_->resumeReading();
    // Everything arrives; past the log's cap it is counted, not kept.
    EXPECT_TRUE(device_.received().waitForTotal(kWarmUpObjects + sent, 20s));
    EXPECT_EQ(device_.received().total(), kWarmUpObjects + sent);
    EXPECT_EQ(device_.received().objects().size(), ReceivedLog::kMaxObjects);
    // The log keeps kMaxObjects, and the warm-up alone exceeds that by 1000, so 1000 + sent are
    // dropped.
    EXPECT_EQ(device_.received().dropped(), kWarmUpObjects + sent - ReceivedLog::kMaxObjects);
}

// An unknown type is logged and the connection carries on, because its length still tells where
// the next object begins. A length over the limit ends the connection.
TEST_F(DeviceSimulatorTest, RecordsWhatItCannotReadAndClosesOnBadFraming) {
    Bytes unknown = {'q', 'q', 'q', 'q', 0, 0, 0, 9, 0x42};
    ASSERT_TRUE(client().send(unknown));
    ASSERT_TRUE(device_.received().waitFor("qqqq", kWait).has_value());
    EXPECT_EQ(device_.received().objects().at(0).bytes, unknown);

    // The length field is 0x00100000, or 1048576, and no body follows: the header alone is enough
    // for the device to give up.
    ASSERT_TRUE(client().send(testing::bytesFromHex("63 74 72 6C 00 10 00 00")));
    EXPECT_TRUE(device_.received().waitForFault("over the limit", kWait).has_value());
    EXPECT_TRUE(client().waitEnd());
    EXPECT_TRUE(connection_->waitClosed(kWait));
}

// Each case has a device of its own, since each of these faults closes the connection it happens
// on.
TEST(DeviceSimulatorFramingTest, FaultsOnEveryBrokenObjectFromTheEngine) {
    const struct {
        const char* what;
        std::string hex;
        bool closeAfter;
        std::string fault;
    } cases[] = {
        {"length below the header", "73 61 63 6B 00 00 00 04", false, "shorter than its header"},
        {"length over the limit", "73 6D 70 6C FF FF FF F0", false, "over the limit"},
        {"end inside an object", "73 61 63 6B 00 00 00 10 00 00", true, "ended inside an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSimulator device;
        DeviceClient client(device.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(testing::bytesFromHex(c.hex)));
        auto connection = device.waitForConnection(0, kWait);
        ASSERT_NE(connection, nullptr);
        // Ends only the client's sending side, after 10 of the 16 bytes that the header claims, so
        // the device meets the end of input in the middle of an object.
        if (c.closeAfter) {
            ::shutdown(client.fd(), SHUT_WR);
        }
        EXPECT_TRUE(device.received().waitForFault(c.fault, kWait).has_value());
        EXPECT_TRUE(connection->waitClosed(kWait));
        // A broken object leaves a fault in the log and no entry among the objects.
        EXPECT_TRUE(device.received().objects().empty());
    }
}

// True when `client` gets an answer to a keep-alive.
bool answersKeepAlive(DeviceClient& client) {
    if (!client.send(encode(request(kKeepAlive, 0)))) {
        return false;
    }
    const auto answer = client.receiveObject();
    // A missing answer becomes an empty optional, so silence and an undecodable answer both give
    // false.
    const auto control = answer ? decodeControl(*answer) : std::nullopt;
    return control && control->kind == kResponse && control->code == kKeepAlive;
}

// The directory iterator holds a descriptor of its own while it counts. It is in every count
// alike, so comparing two counts is unaffected.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(DeviceSimulatorConnectionsTest, RefusesConnectionsBeyondItsCapOfOpenOnes) {
    DeviceSimulator device;
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (size_t i = 0; i < DeviceSimulator::kMaxConnections; ++i) {
        clients.push_back(std::make_unique<DeviceClient>(device.port()));
        ASSERT_TRUE(clients.back()->connected());
        // Waiting for each connection before opening the next makes sure that all eight places are
        // taken when the extra client comes.
        ASSERT_NE(device.waitForConnection(i, kWait), nullptr);
    }
    DeviceClient extra(device.port());
    // Connecting still succeeds, because the device accepts the socket and then closes it. The
    // refusal shows as the end of the connection.
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.waitEnd());
    // The device counts a refusal before it closes the socket, so the count is there once the
    // client has seen the end.
    EXPECT_EQ(device.refusedCount(), 1u);
    EXPECT_EQ(device.connectionCount(), DeviceSimulator::kMaxConnections);
    // The last accepted one still serves.
    EXPECT_TRUE(answersKeepAlive(*clients.back()));

    // Once one has ended there is room for the next.
    clients.front().reset();
    // Once the connection is closed, the acceptor releases it before it takes the next client, so
    // the place is free in time.
    ASSERT_TRUE(device.waitForConnection(0, kWait)->waitClosed(kWait));
    DeviceClient next(device.port());
    ASSERT_TRUE(next.connected());
    // The ninth accepted connection has index 8: ended connections keep their index, and the
    // refused one never got any.
    ASSERT_NE(device.waitForConnection(DeviceSimulator::kMaxConnections, kWait), nullptr);
    EXPECT_TRUE(answersKeepAlive(next));
    EXPECT_EQ(device.refusedCount(), 1u);
}

// Serves 24 connections one after another, three times the cap, so none would be left for the
// later ones if ended connections kept their places.
TEST(DeviceSimulatorConnectionsTest, ServesConnectionAfterConnectionAndKeepsNoneThatEnded) {
    constexpr size_t kConnections = 3 * DeviceSimulator::kMaxConnections;
    DeviceSimulator device;
    // Taken with the listener already open and no client yet, so whatever is above it later
    // belongs to connections.
    const size_t descriptorsBefore = openDescriptors();
    for (size_t i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        {
            DeviceClient client(device.port());
            ASSERT_TRUE(client.connected());
            ASSERT_NE(device.waitForConnection(i, kWait), nullptr);
            EXPECT_TRUE(answersKeepAlive(client));
        }
        // The client went out of scope just above and hung up, which is what ends the connection
        // on the device's side.
        EXPECT_TRUE(device.waitForConnection(i, kWait)->waitClosed(kWait));
    }
    EXPECT_EQ(device.connectionCount(), kConnections);
    EXPECT_EQ(device.refusedCount(), 0u);
    // The sockets of the connections that ended go back to the system.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // A connection can be closed shortly before the acceptor releases it on its next turn, so the
    // count is polled until it falls back or the deadline passes.
    while (openDescriptors() > descriptorsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(DeviceSimulator::kPollInterval);
    }
    EXPECT_LE(openDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace quorvel::testing::device
