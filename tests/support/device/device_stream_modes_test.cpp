// The simulated device's stream side at the object level: how it answers a
// StartStream, numbers and paces samples, plays recordings, key pictures and a
// live loop, and misbehaves on command. The engine's side is a plain blocking
// socket with the device's own decoder.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device/device_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"

namespace quorvel::testing::device {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that are expected to succeed. It is the default timeout of EngineSide,
// where it applies to one object at a time, so a longer stream may take more than this in total
// without failing.
constexpr auto kWait = 5s;
// Nothing more arrives within this when a test expects silence.
constexpr auto kQuiet = 200ms;
// Objects read for one stream at most: the longest stream here is a few hundred.
constexpr size_t kMaxObjects = 5000;
// Device times are whole microseconds: a second is 1,000,000 and a picture at 25 per second is
// 40,000. The expected times below are exact sums of these, which is why the tests compare them
// with plain equality.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kPicture = kSecond / 25;
constexpr int64_t kBegin = 1'700'000'000'000'000;

// Builds a request without a status, leaving that field at its default. The parameter map is taken
// by value and moved in, so a caller can pass a braced list and still add entries to the returned
// control, as the token test does.
Control request(uint16_t code, uint16_t sequence,
                std::map<std::string, std::string> parameters = {}) {
    Control control;
    control.kind = kRequest;
    control.code = code;
    control.sequence = sequence;
    control.parameters = std::move(parameters);
    return control;
}

// StartStream for a recording from time `from`, in microseconds. In the tests below searchDir 0
// looks forwards and 1 backwards when `from` falls where nothing was recorded. `maxInFlight` is
// the number of samples the device may send ahead of the acknowledgements; the window tests pass
// small values so that the stream stops early.
Control recordedStart(uint16_t sequence, uint16_t cookie, int64_t from, int searchDir,
                      int maxInFlight = 32) {
    return request(kStartStream, sequence,
                   {{"cameraId", "camera-1"},
                    {"cookie", std::to_string(cookie)},
                    {"maxinflight", std::to_string(maxInFlight)},
                    {"searchDir", std::to_string(searchDir)},
                    {"startTime", std::to_string(from)},
                    {"streamName", ""}});
}

// StartStream for key pictures only, selected by "iframe". The direction goes under "dir", not the
// "searchDir" of an ordinary recorded start, and `interval` is the spacing in seconds, with 0
// asking for every key picture.
Control keyPictureStart(uint16_t sequence, uint16_t cookie, int64_t from, int dir, int interval) {
    return request(kStartStream, sequence,
                   {{"cameraId", "camera-1"},
                    {"cookie", std::to_string(cookie)},
                    {"dir", std::to_string(dir)},
                    {"iframe", "1"},
                    {"interval", std::to_string(interval)},
                    {"maxinflight", "32"},
                    {"startTime", std::to_string(from)},
                    {"streamName", ""}});
}

// StartStream for the live stream: "now" stands in place of a number as the start time, so no
// searchDir is sent.
Control liveStart(uint16_t sequence, uint16_t cookie) {
    return request(kStartStream, sequence,
                   {{"cameraId", "camera-1"},
                    {"cookie", std::to_string(cookie)},
                    {"maxinflight", "32"},
                    {"startTime", "now"},
                    {"streamName", ""},
                    {"url", ""}});
}

// The engine's side of the stream: reads objects and, while acknowledging,
// acknowledges each sample as it arrives, numbered from 1 after every accepted
// StartStream, under the cookie of the latest section header.
class EngineSide {
public:
    // Keeps only a reference, so the client must outlive this object.
    explicit EngineSide(DeviceClient& client) : client_(client) {}

    // When false, samples are still counted and kept but nothing is sent back, which leaves a test
    // free to send its own acknowledgements and watch the window.
    bool acknowledging = true;
    std::vector<Bytes> objects;
    std::vector<Sample> samples;

    // The next object, kept and acted on; empty on time-out or end.
    std::optional<Bytes> next(std::chrono::milliseconds timeout = kWait) {
        auto object = client_.receiveObject(timeout);
        if (!object) {
            return std::nullopt;
        }
        // Only an accepted StartStream restarts the count. A refused one, or the answer to another
        // request, leaves it alone, because the count must keep matching the device's own
        // numbering for the stream in progress.
        if (const auto control = decodeControl(*object); control && control->kind == kResponse &&
                                                         control->code == kStartStream &&
                                                         control->status == kOk) {
            received_ = 0;
        } else if (const auto section = decodeSection(*object)) {
            // The section follows the StartStream response and comes before the samples, so the
            // cookie is already the new one when the first sample is acknowledged.
            cookie_ = section->cookie;
        } else if (const auto sample = decodeSample(*object)) {
            samples.push_back(*sample);
            // Counted before it is acknowledged, so the first sample of a stream is acknowledged
            // as 1. The number is a running total and not the id of one sample: an acknowledgement
            // of 2 covers both the first and the second.
            ++received_;
            if (acknowledging) {
                client_.send(encode(SampleAck{received_, cookie_}));
            }
        }
        // Objects of every kind are kept in arrival order, so tests can check what came before
        // what. An object that ends a readUntil is therefore the last entry.
        objects.push_back(*object);
        return object;
    }

    // Reads until an object satisfies `done`; false when none did.
    bool readUntil(const std::function<bool(const Bytes&)>& done,
                   std::chrono::milliseconds timeout = kWait) {
        // The timeout restarts with each object, so time alone would not end a stream that never
        // stops sending. The cap on the number of objects does.
        for (size_t i = 0; i < kMaxObjects; ++i) {
            const auto object = next(timeout);
            if (!object) {
                return false;
            }
            // next() has already stored and acknowledged the object by now, so a predicate may
            // ignore its argument and look at `samples` instead, as the live test does.
            if (done(*object)) {
                return true;
            }
        }
        return false;
    }

    // Reads until the end of data; the NoMoreData notification.
    std::optional<Control> readToNoMoreData() {
        std::optional<Control> end;
        // `end` is overwritten by every object read, and is empty after one that is not a control.
        readUntil([&](const Bytes& object) {
            end = decodeControl(object);
            return end && end->code == kNoMoreData;
        });
        // Checked again because the reading may have stopped on a timeout, in which case `end` can
        // hold some other control, such as a LiveStatus.
        return end && end->code == kNoMoreData ? end : std::nullopt;
    }

    // Drops what was collected but keeps the count and the cookie, so it can be called in the
    // middle of a stream without upsetting the acknowledgements that follow.
    void forget() {
        objects.clear();
        samples.clear();
    }

    uint32_t received() const { return received_; }
    uint16_t cookie() const { return cookie_; }

private:
    DeviceClient& client_;
    uint32_t received_ = 0;
    uint16_t cookie_ = 0;
};

// Matches on the code alone. A request, a response and a notification with the same code all pass,
// and so does a refusal, so callers check kind and status themselves where these matter.
std::optional<Control> asControl(const Bytes& object, uint16_t code) {
    auto control = decodeControl(object);
    return control && control->code == code ? control : std::nullopt;
}

// Looks only at the tag, so a sample whose contents do not decode counts as well.
bool isSample(const Bytes& object) {
    return tagOf(object) == "smpl";
}

// The distinct times of the video samples, in the order they came.
std::vector<int64_t> pictureTimes(const std::vector<Sample>& samples) {
    std::vector<int64_t> times;
    for (const Sample& sample : samples) {
        // Only neighbours with the same time are merged, so several samples of one picture count
        // once. The result is not sorted: pictures arrive in decode order, and tests that need
        // display order sort it themselves.
        if (sample.trackId == 1 && (times.empty() || times.back() != sample.time)) {
            times.push_back(sample.time);
        }
    }
    return times;
}

// Fixture with one device and one connected client. Each test first chooses what the device will
// play, with playTimeline or playLive, and then sends a StartStream. The members are destroyed in
// reverse order, so `engine_` goes before the client it refers to, and the client before the
// device it is connected to.
class DeviceStreamModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        media_ = referenceDeviceMedia();
        TARVO_REQUIRE_AVAILABLE(media_ != nullptr, kReferenceMediaTool);
        // The timelines below count on the reference file: one second, one key
        // picture, at its start.
        ASSERT_EQ(media_->pictureCount(), 25u);
        for (size_t i = 0; i < media_->pictureCount(); ++i) {
            ASSERT_EQ(media_->pictureIsKey(i), i == 0) << "picture " << i;
        }
        // The client has to connect first: the device's end of the connection, fetched below as
        // number 0, exists only once a client has arrived. Tests use that end to stall, resume and
        // send objects on command.
        client_ = std::make_unique<DeviceClient>(device_.port());
        ASSERT_TRUE(client_->connected());
        connection_ = device_.waitForConnection(0, kWait);
        ASSERT_NE(connection_, nullptr);
        engine_ = std::make_unique<EngineSide>(*client_);
    }

    // The time the last of the first `pictures` pictures sent is shown at.
    int64_t lastPictureTime(int64_t begin, size_t pictures) const {
        // `pictures` must be at least 1, as the subtraction is unsigned. The last picture sent
        // need not be the last one shown, hence the display shift: for 10 pictures the result is
        // begin + (9 + shift of picture 9) * 40,000. The index is not wrapped round the 25-picture
        // file and no pause is added, so this suits short timelines without a gap.
        const size_t last = pictures - 1;
        return begin + (static_cast<int64_t>(last) + media_->pictureDisplayShift(last)) * kPicture;
    }

    // A recording of `pictures` pictures from kBegin, paused after `gapAfter`.
    void playTimeline(size_t pictures, size_t gapAfter = 0,
                      std::chrono::microseconds gapLength = 7s) {
        // With `gapAfter` 0 the timeline has no pause and the gap length has no effect, so
        // playTimeline(250) is ten unbroken seconds although the default length is 7 s.
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.begin = kBegin;
        timeline.pictures = pictures;
        timeline.gapAfter = gapAfter;
        timeline.gapLength = gapLength;
        options.timeline = timeline;
        device_.streamOnStart(media_, options);
    }

    // The clock is shared with the caller, who keeps a handle to it and moves the stream on by
    // advancing it.
    void playLive(std::shared_ptr<const DeviceClock> clock) {
        StreamOptions options;
        options.liveLoop = true;
        options.clock = std::move(clock);
        device_.streamOnStart(media_, options);
    }

    // Sends `start` and reads its response.
    std::optional<Control> start(const Control& start) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(client_->send(encode(start)));
        // Takes the very next object as the response, so the connection must be quiet: samples
        // still arriving from an earlier stream would be read here and give an empty result. A
        // value means only that an answer came; a refusal is returned too, and its status is left
        // to the caller.
        const auto answer = engine_->next();
        return answer ? asControl(*answer, kStartStream) : std::nullopt;
    }

    EngineSide& engine() { return *engine_; }
    DeviceClient& client() { return *client_; }

    std::shared_ptr<const SimulatedMedia> media_;
    DeviceSimulator device_;
    std::unique_ptr<DeviceClient> client_;
    std::shared_ptr<DeviceConnection> connection_;
    std::unique_ptr<EngineSide> engine_;
};

// Runs a series of requests over one connection, so every case has to leave it quiet for the next.
// Each request uses its sequence number as its cookie as well, which makes an answer or section
// from an earlier case stand out.
TEST_F(DeviceStreamModesTest, StartStreamIsAnsweredWithItsSequenceAndTheScriptedStatus) {
    playTimeline(10);
    // Stays in force for the whole test, while a reply given to scriptNext is used up by one
    // request. The last case shows this: the silence scripted before it is gone and the request is
    // accepted.
    device_.controls().requireStreamToken("token-1");
    ControlScript::Reply silent;
    silent.silent = true;
    const struct {
        const char* what;
        std::optional<ControlScript::Reply> next;
        std::string token;
        // Empty: no answer at all.
        std::optional<uint16_t> status;
    } cases[] = {
        {"the required token is accepted", std::nullopt, "token-1", kOk},
        {"another token is refused", std::nullopt, "token-2", kNotAuthorized},
        {"no token is refused", std::nullopt, "", kNotAuthorized},
        {"a refused stream", ControlScript::Reply{kMaxStreams, {}}, "token-1", kMaxStreams},
        {"a stream the device does not have", ControlScript::Reply{kNotFound, {}}, "token-1",
         kNotFound},
        {"no answer at all", silent, "token-1", std::nullopt},
        {"the script was for one request only", std::nullopt, "token-1", kOk},
    };
    uint16_t sequence = 0;
    std::vector<std::string> tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.next) {
            device_.controls().scriptNext(kStartStream, *c.next);
        }
        ++sequence;
        Control asked = recordedStart(sequence, sequence, kBegin, 0);
        // An empty token means that the parameter is left out altogether, not sent with an empty
        // value.
        if (!c.token.empty()) {
            asked.parameters["authToken"] = c.token;
        }
        // Recorded for every request, including those refused or left unanswered, because the
        // device is expected to log one token for each StartStream it reads, with an empty string
        // where there was none.
        tokens.push_back(c.token);
        ASSERT_TRUE(client().send(encode(asked)));
        engine().forget();
        if (!c.status) {
            EXPECT_FALSE(engine().next(kQuiet).has_value());
            continue;
        }
        const auto answer = engine().next();
        ASSERT_TRUE(answer.has_value());
        const auto response = asControl(*answer, kStartStream);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->kind, kResponse);
        EXPECT_EQ(response->sequence, sequence);
        EXPECT_EQ(response->status, *c.status);
        if (*c.status != kOk) {
            // A refused request starts nothing.
            EXPECT_FALSE(engine().next(kQuiet).has_value());
            continue;
        }
        // The response goes first, then the section under the request's cookie.
        const auto section = engine().next();
        ASSERT_TRUE(section.has_value());
        ASSERT_TRUE(decodeSection(*section).has_value());
        EXPECT_EQ(decodeSection(*section)->cookie, sequence);
        // Playing to the end leaves nothing unread, so the first object of the next case is its
        // own response.
        ASSERT_TRUE(engine().readToNoMoreData().has_value());
    }
    EXPECT_EQ(device_.received().tokens(), tokens);
}

TEST_F(DeviceStreamModesTest, SamplesStayWithinTheWindowAndAreCountedFromOneAfterEachStart) {
    constexpr int kWindow = 4;
    playTimeline(100);
    // From here on the only acknowledgements are the ones sent by hand, so the window moves by
    // known amounts.
    engine().acknowledging = false;
    ASSERT_TRUE(start(recordedStart(1, 1, kBegin, 0, kWindow)).has_value());
    // Reads until nothing has come for `quiet` and returns how many of the objects were samples.
    // Descriptions and notifications are read too but not counted, so they do not disturb the
    // window sums.
    auto samplesWithin = [&](std::chrono::milliseconds quiet) {
        const size_t before = engine().samples.size();
        while (engine().next(quiet)) {
        }
        return engine().samples.size() - before;
    };
    EXPECT_EQ(samplesWithin(kQuiet), size_t{kWindow});
    // Acknowledging two opens the window by two; acknowledgements of another
    // cookie, or of samples already acknowledged, open nothing.
    ASSERT_TRUE(client().send(encode(SampleAck{2, 1})));
    // Samples 1 to 4 were sent and 2 are acknowledged, so 2 remain in flight and the window of 4
    // has room for 2 more, which makes 6 sent.
    EXPECT_EQ(samplesWithin(kQuiet), 2u);
    ASSERT_TRUE(client().send(encode(SampleAck{100, 7})));
    ASSERT_TRUE(client().send(encode(SampleAck{2, 1})));
    EXPECT_EQ(samplesWithin(kQuiet), 0u);
    // An acknowledgement beyond what was sent opens no more than the window.
    ASSERT_TRUE(client().send(encode(SampleAck{1000, 1})));
    // 1000 counts as no more than the 6 sent so far. Nothing is then in flight and exactly 4 more
    // samples go out, not hundreds.
    EXPECT_EQ(samplesWithin(kQuiet), size_t{kWindow});

    // A new stream counts from 1 again: its first acknowledgement of 2 opens two.
    ASSERT_TRUE(start(recordedStart(2, 2, kBegin, 0, kWindow)).has_value());
    // Must come after start(), which read only the response: the samples of the first stream are
    // dropped, and `samples.front()` further down is the first one of the new stream.
    engine().forget();
    EXPECT_EQ(samplesWithin(kQuiet), size_t{kWindow});
    EXPECT_EQ(engine().cookie(), 2);
    // The first stream had brought the count to 10. It is 4 here because the accepted StartStream
    // set it back to zero.
    EXPECT_EQ(engine().received(), uint32_t{kWindow});
    ASSERT_TRUE(client().send(encode(SampleAck{2, 2})));
    EXPECT_EQ(samplesWithin(kQuiet), 2u);
    // The new stream starts at the recording's first picture again.
    ASSERT_FALSE(engine().samples.empty());
    EXPECT_EQ(engine().samples.front().time, kBegin);
    EXPECT_TRUE(device_.received().waitForAck(2, 2, kWait));
    // The five sent by hand in both streams, including the one for cookie 7 and the repeated one:
    // acknowledgements that open nothing are still recorded.
    EXPECT_EQ(device_.received().acks().size(), 5u);
}

TEST_F(DeviceStreamModesTest, RecordedStartFindsAKeyPictureInEitherDirectionAndPlaysToTheEnd) {
    // Pictures 0-49 from kBegin, a 7 s pause, pictures 50-99: key pictures every
    // 25 pictures of each stretch.
    playTimeline(100, 50, 7s);
    // In seconds from kBegin: the last picture before the pause is at 1.96, the first after it at
    // 1.96 + 7 = 8.96, and the last of all at 8.96 + 1.96 = 10.92. The pause is measured from
    // picture to picture, so it takes the place of the usual 40 ms step and is not added to it.
    const int64_t lastBeforePause = kBegin + 49 * kPicture;
    const int64_t resume = lastBeforePause + 7 * kSecond;
    const int64_t last = resume + 49 * kPicture;
    // The key pictures lie at 0, 1.00, 8.96 and 9.96 s. A start at 1.20 s goes back to 1.00
    // whatever the direction; one at 4.96 s, inside the pause, goes to 8.96 forwards or 1.00
    // backwards. The direction matters only where there is no data, and a search that runs off
    // either end finds nothing.
    const struct {
        const char* what;
        int64_t from;
        int searchDir;
        // Empty: NotFound.
        std::optional<int64_t> first;
    } cases[] = {
        {"inside data, forwards: the key picture at or before", kBegin + 30 * kPicture, 0,
         kBegin + 25 * kPicture},
        {"inside data, backwards: the key picture at or before", kBegin + 30 * kPicture, 1,
         kBegin + 25 * kPicture},
        {"exactly on a key picture", kBegin + 25 * kPicture, 0, kBegin + 25 * kPicture},
        {"in the pause, forwards: the first picture after it", lastBeforePause + 3 * kSecond, 0,
         resume},
        {"in the pause, backwards: the last key picture before it", lastBeforePause + 3 * kSecond,
         1, kBegin + 25 * kPicture},
        {"before the data, forwards", kBegin - 10 * kSecond, 0, kBegin},
        {"before the data, backwards", kBegin - 10 * kSecond, 1, std::nullopt},
        {"after the data, forwards", last + 10 * kSecond, 0, std::nullopt},
        {"after the data, backwards", last + 10 * kSecond, 1, resume + 25 * kPicture},
    };
    uint16_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++sequence;
        engine().forget();
        const auto response = start(recordedStart(sequence, sequence, c.from, c.searchDir));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->sequence, sequence);
        if (!c.first) {
            EXPECT_EQ(response->status, kNotFound);
            EXPECT_FALSE(engine().next(kQuiet).has_value());
            continue;
        }
        ASSERT_EQ(response->status, kOk);
        const auto end = engine().readToNoMoreData();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->kind, kNotification);
        EXPECT_EQ(end->parameters.at("cookie"), std::to_string(sequence));
        EXPECT_EQ(end->parameters.at("error"), "0");

        // A recording is not live; the device says so before the first sample.
        const auto status = std::find_if(engine().objects.begin(), engine().objects.end(),
                                         [](const Bytes& o) { return asControl(o, kLiveStatus); });
        ASSERT_NE(status, engine().objects.end());
        EXPECT_EQ(decodeControl(*status)->parameters.at("isLive"), "0");
        // The range stops just before the LiveStatus, so this covers everything sent ahead of it.
        EXPECT_TRUE(std::none_of(engine().objects.begin(), status, isSample));

        ASSERT_FALSE(engine().samples.empty());
        const Sample& first = engine().samples.front();
        EXPECT_EQ(first.time, *c.first);
        EXPECT_TRUE(first.clean);
        // Microseconds times 9/100 gives 90,000 ticks a second. The count runs from the start of
        // the recording, not of the stream, and the pause is included: playback from 1.00 s begins
        // at 90,000 and playback from 8.96 s at 806,400.
        EXPECT_EQ(first.mediaTimestamp, static_cast<uint32_t>((first.time - kBegin) * 9 / 100));
        // Pictures go out in decode order; the times they are shown at follow on.
        auto times = pictureTimes(engine().samples);
        // Without sorting, reordered pictures would give negative steps in the loop below.
        std::sort(times.begin(), times.end());
        EXPECT_EQ(times.back(), last);
        size_t pauses = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const int64_t step = times[i] - times[i - 1];
            // Every step has to be either the pause or exactly one picture, so a picture that is
            // missing or sent twice fails here too.
            if (step == 7 * kSecond) {
                ++pauses;
            } else {
                ASSERT_EQ(step, kPicture) << "after " << times[i - 1];
            }
        }
        // Playback that begins before the pause crosses it once; playback from 8.96 s or later
        // never meets it.
        EXPECT_EQ(pauses, *c.first < resume ? 1u : 0u);
        // Audio recorded with the pictures pauses with them.
        for (const Sample& sample : engine().samples) {
            if (sample.trackId == 2) {
                // The picture at 1.96 s lasts until 2.00 s, so audio may start at any time before
                // that, and then not again until 8.96 s.
                EXPECT_TRUE(sample.time < lastBeforePause + kPicture || sample.time >= resume)
                    << sample.time;
            }
        }
    }
}

TEST_F(DeviceStreamModesTest, KeyPictureModeSendsOneKeyPicturePerInterval) {
    // Ten seconds without a pause: a key picture every second.
    playTimeline(250);
    // Each list holds the expected seconds in sending order. The first key picture is the one at
    // or before the start, so 7.5 s forwards begins at 7 and 9.5 s backwards at 9. From 20 s
    // backwards, past the end, the last key picture at 9 comes first, then 5 and 1. Each list ends
    // where another step would leave the recording.
    const struct {
        const char* what;
        int64_t from;
        int dir;
        int interval;
        std::vector<int64_t> seconds;
    } cases[] = {
        {"forwards every 2 s", kBegin, 0, 2, {0, 2, 4, 6, 8}},
        {"backwards every 3 s", kBegin + 9 * kSecond + kSecond / 2, 1, 3, {9, 6, 3, 0}},
        {"forwards, interval 0: every key picture",
         kBegin + 7 * kSecond + kSecond / 2,
         0,
         0,
         {7, 8, 9}},
        {"backwards beyond the end", kBegin + 20 * kSecond, 1, 4, {9, 5, 1}},
    };
    uint16_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++sequence;
        engine().forget();
        const auto response = start(keyPictureStart(sequence, sequence, c.from, c.dir, c.interval));
        ASSERT_TRUE(response.has_value());
        ASSERT_EQ(response->status, kOk);
        ASSERT_TRUE(engine().readToNoMoreData().has_value());
        std::vector<int64_t> expected;
        for (const int64_t second : c.seconds) {
            expected.push_back(kBegin + second * kSecond);
        }
        // Compared without sorting, so the order is tested as well: backwards, the times must
        // arrive descending.
        EXPECT_EQ(pictureTimes(engine().samples), expected);
        for (const Sample& sample : engine().samples) {
            EXPECT_EQ(sample.trackId, 1);
            EXPECT_TRUE(sample.clean);
        }
        // Video only: no audio description either.
        EXPECT_TRUE(std::none_of(engine().objects.begin(), engine().objects.end(),
                                 [](const Bytes& o) { return tagOf(o) == "ainf"; }));
    }
}

TEST_F(DeviceStreamModesTest, LiveLoopGoesOutAsTheClockReachesEachPicture) {
    const int64_t start = 1'800'000'000'000'000;
    // This clock stands still until the test advances it, so what is due at any moment is exact
    // and does not depend on how fast the test runs.
    const auto clock = std::make_shared<ManualDeviceClock>(start);
    playLive(clock);
    // Written with `this->` because the local `start`, a time, hides the fixture's method.
    ASSERT_TRUE(this->start(liveStart(1, 1)).has_value());
    // The descriptions, a LiveStatus "live" at the device's present, then the
    // samples due now: the first picture and the first audio piece.
    std::optional<Control> status;
    // The predicate also stores the control it finds, so `status` holds the LiveStatus once the
    // read succeeds.
    ASSERT_TRUE(engine().readUntil(
        [&](const Bytes& o) { return (status = asControl(o, kLiveStatus)).has_value(); }));
    EXPECT_EQ(status->parameters.at("isLive"), "1");
    EXPECT_EQ(status->parameters.at("liveTime"), std::to_string(start));
    // Samples are acknowledged as they are read, so the window stays open and it is the clock that
    // brings the stream to rest.
    while (engine().next(kQuiet)) {
    }
    ASSERT_FALSE(engine().samples.empty());
    for (const Sample& sample : engine().samples) {
        EXPECT_EQ(sample.time, start);
    }

    // Two seconds later: two loops of the file and one picture more, the loop
    // starting again at the key picture, time and media timestamps running on.
    clock->advance(2s);
    // Waits for the first video sample of picture 50, the one due at exactly two seconds. The loop
    // after it collects whatever else is due at that time.
    ASSERT_TRUE(engine().readUntil([&](const Bytes&) {
        return !engine().samples.empty() && engine().samples.back().trackId == 1 &&
               engine().samples.back().time == start + 2 * kSecond;
    }));
    while (engine().next(kQuiet)) {
    }
    auto times = pictureTimes(engine().samples);
    std::sort(times.begin(), times.end());
    // Two loops of 25 pictures and the first of the third, numbered 0 to 50.
    ASSERT_EQ(times.size(), 51u);
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], start + static_cast<int64_t>(i) * kPicture);
    }
    for (const Sample& sample : engine().samples) {
        EXPECT_LE(sample.time, start + 2 * kSecond);
        if (sample.trackId == 1) {
            const int64_t picture = (sample.time - start) / kPicture;
            // Pictures 0, 25 and 50 are the file's key picture in each pass; no other picture may
            // be marked clean.
            EXPECT_EQ(sample.clean, picture % 25 == 0) << "picture " << picture;
            // One picture of 40 ms is 3600 ticks at 90,000 a second. The number grows across
            // loops: picture 25 has 90,000 and picture 50 has 180,000, where timestamps copied
            // from the file would fall back to 0.
            EXPECT_EQ(sample.mediaTimestamp, static_cast<uint32_t>(picture * 3600));
        }
    }
    // A live stream has no end of its own.
    EXPECT_FALSE(connection_->waitForPlannedStream(kQuiet).has_value());
}

TEST_F(DeviceStreamModesTest, ChangeStreamResendsTheDescriptionsAndKeepAliveIsAnswered) {
    const int64_t start = 1'800'000'000'000'000;
    const auto clock = std::make_shared<ManualDeviceClock>(start);
    playLive(clock);
    ASSERT_TRUE(this->start(liveStart(1, 1)).has_value());
    while (engine().next(kQuiet)) {
    }
    // Copied now because forget() empties the list. The order is the StartStream response, the
    // section, four descriptions, and then the rest.
    const std::vector<Bytes> opening = engine().objects;

    ASSERT_TRUE(client().send(encode(request(kKeepAlive, 0))));
    ASSERT_TRUE(client().send(encode(request(kChangeStream, 2, {{"streamName", "second"}}))));
    engine().forget();
    std::vector<Control> answers;
    // The clock has not moved, so no sample is due and only the answers are expected. They must
    // come in the order of the requests.
    ASSERT_TRUE(engine().readUntil([&](const Bytes& o) {
        if (auto control = decodeControl(o)) {
            answers.push_back(*control);
        }
        return answers.size() == 2;
    }));
    EXPECT_EQ(answers[0].code, kKeepAlive);
    EXPECT_EQ(answers[0].sequence, 0);
    EXPECT_EQ(answers[1].code, kChangeStream);
    EXPECT_EQ(answers[1].sequence, 2);
    EXPECT_EQ(answers[1].status, kOk);

    // Before its next sample the stream describes its tracks again, with no new
    // section: the cookie stays.
    clock->advance(40ms);
    engine().forget();
    ASSERT_TRUE(engine().readUntil(isSample));
    // Entries 2 to 5 of the opening, after the response and the section. The tag check on entry 1
    // confirms that this is where the section stood.
    std::vector<Bytes> descriptions(opening.begin() + 2, opening.begin() + 6);
    ASSERT_EQ(tagOf(opening[1]), "ssec");
    // The last object read is the sample that ended the search and is left out. All that came
    // before it must equal the four descriptions, so a new section or a second LiveStatus would
    // fail the comparison.
    EXPECT_EQ(std::vector<Bytes>(engine().objects.begin(), engine().objects.end() - 1),
              descriptions);
    // The audio piece between the two pictures is the first due.
    EXPECT_EQ(engine().samples.back().time, start + kPicture / 2);

    ASSERT_TRUE(device_.received().waitForControls(kKeepAlive, 1, kWait));
    const auto changes = device_.received().controls(kChangeStream);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].parameters.at("streamName"), "second");
}

// The request asks for a window of 32 and every sample is acknowledged, so only the scripted
// interruption can hold the stream at three samples.
TEST_F(DeviceStreamModesTest, StreamDropsOrStallsAfterTheScriptedSample) {
    constexpr size_t kAfter = 3;
    const struct {
        const char* what;
        StreamOptions::Interruption interruption;
    } cases[] = {
        {"drop", StreamOptions::Interruption::Drop},
        {"stall", StreamOptions::Interruption::Stall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a device and a client of its own, because a drop ends the connection. The
        // fixture supplies only the media here.
        DeviceSimulator device;
        StreamOptions options;
        RecordedTimeline timeline;
        timeline.pictures = 10;
        options.timeline = timeline;
        options.interruption = c.interruption;
        options.interruptAfter = kAfter;
        device.streamOnStart(media_, options);
        DeviceClient client(device.port());
        ASSERT_TRUE(client.connected());
        const auto connection = device.waitForConnection(0, kWait);
        ASSERT_NE(connection, nullptr);
        EngineSide engine(client);
        // Sent directly, since the fixture's start() works on the fixture's own client.
        // `timeline.begin` keeps its default, which the device received with the options. The loop
        // below reads the response along with the samples.
        ASSERT_TRUE(client.send(encode(recordedStart(1, 1, timeline.begin, 0))));
        while (engine.next(kQuiet)) {
        }
        EXPECT_EQ(engine.samples.size(), kAfter);
        if (c.interruption == StreamOptions::Interruption::Drop) {
            EXPECT_TRUE(client.waitEnd());
            const auto result = connection->waitForPlannedStream(kWait);
            ASSERT_TRUE(result.has_value());
            // A dropped stream still ends with a result, but an incomplete one that carries the
            // reason.
            EXPECT_FALSE(result->complete);
            EXPECT_NE(result->failure.find("dropped"), std::string::npos) << result->failure;
            continue;
        }
        // Stalled, the device still reads and answers.
        ASSERT_TRUE(client.send(encode(request(kKeepAlive, 0))));
        const auto answer = engine.next();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(asControl(*answer, kKeepAlive).has_value());
        // Answering a request does not set the stream going again; that takes resumeStream().
        EXPECT_FALSE(engine.next(kQuiet).has_value());
        connection->resumeStream();
        ASSERT_TRUE(engine.readToNoMoreData().has_value());
        // The times are in sending order, so the last one belongs to the tenth picture sent. That
        // is why the expected time includes the display shift.
        EXPECT_EQ(pictureTimes(engine.samples).back(), lastPictureTime(timeline.begin, 10));
        const auto result = connection->waitForPlannedStream(kWait);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->complete) << result->failure;
    }
}

TEST_F(DeviceStreamModesTest, StallOnCommandHoldsTheStreamUntilResumed) {
    constexpr int kWindow = 2;
    playTimeline(10);
    // A new stream starts unstalled.
    connection_->stall();
    engine().acknowledging = false;
    ASSERT_TRUE(start(recordedStart(1, 1, kBegin, 0, kWindow)).has_value());
    while (engine().next(kQuiet)) {
    }
    ASSERT_EQ(engine().samples.size(), size_t{kWindow});
    // Stalled, an open window sends nothing.
    connection_->stall();
    // Covers both samples sent and frees the whole window, so the silence that follows can only
    // come from the stall.
    ASSERT_TRUE(client().send(encode(SampleAck{kWindow, 1})));
    EXPECT_FALSE(engine().next(kQuiet).has_value());
    connection_->resumeStream();
    // The count kept running while acknowledging was off, so the next sample is acknowledged as 3,
    // which carries on from the 2 sent by hand.
    engine().acknowledging = true;
    ASSERT_TRUE(engine().readToNoMoreData().has_value());
    EXPECT_EQ(pictureTimes(engine().samples).back(), lastPictureTime(kBegin, 10));
}

TEST_F(DeviceStreamModesTest, SendsNotificationsAndHostileObjectsOnCommand) {
    playTimeline(10);
    ASSERT_TRUE(start(recordedStart(1, 9, kBegin, 0)).has_value());
    // The recording must be finished first. After that the device sends only what the cases ask
    // for, and each case can take the next object as its own.
    ASSERT_TRUE(engine().readToNoMoreData().has_value());
    // Each case pairs a command to the device with a check of the single object it produces. Where
    // the decoder refuses the object, the check looks for the right tag together with a failed
    // decode, so that some other broken object does not pass.
    const struct {
        const char* what;
        std::function<bool(DeviceConnection&)> send;
        std::function<bool(const Bytes&)> check;
    } cases[] = {
        {"LiveStatus", [](DeviceConnection& c) { return c.sendLiveStatus(true, 123); },
         [](const Bytes& o) {
             const auto c = asControl(o, kLiveStatus);
             return c && c->kind == kNotification && c->parameters.at("isLive") == "1" &&
                    c->parameters.at("liveTime") == "123";
         }},
        {"NoMoreData with an error", [](DeviceConnection& c) { return c.sendNoMoreData(4, 2); },
         [](const Bytes& o) {
             const auto c = asControl(o, kNoMoreData);
             return c && c->parameters.at("cookie") == "4" && c->parameters.at("error") == "2";
         }},
        {"track id 0",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::TrackIdZero); },
         [](const Bytes& o) {
             // The decoder accepts track id 0, and track 33 in the next case: these objects are
             // well formed and only the ids are out of range.
             const auto t = decodeTrack(o);
             return t && t->trackId == 0;
         }},
        {"sample of track 33",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::SampleTrackIdAbove32); },
         [](const Bytes& o) {
             const auto s = decodeSample(o);
             return s && s->trackId == 33;
         }},
        {"17 blobs", [](DeviceConnection& c) { return c.sendHostile(HostileObject::TooManyBlobs); },
         [](const Bytes& o) { return tagOf(o) == "trak" && !decodeTrack(o); }},
        {"data offset inside the header",
         [](DeviceConnection& c) {
             return c.sendHostile(HostileObject::SampleDataOffsetInsideHeader);
         },
         [](const Bytes& o) { return tagOf(o) == "smpl" && o.at(10) == 35 && !decodeSample(o); }},
        {"LiveStatus not a number",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::LiveStatusNotANumber); },
         [](const Bytes& o) {
             const auto c = asControl(o, kLiveStatus);
             return c && c->parameters.at("isLive") == "yes";
         }},
        {"NoMoreData not a number",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::NoMoreDataNotANumber); },
         [](const Bytes& o) {
             const auto c = asControl(o, kNoMoreData);
             return c && c->parameters.at("cookie") == "x";
         }},
        {"unknown notification",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::UnknownNotification); },
         [](const Bytes& o) {
             // The cookie is 9 because the stream above was started with it: the notification
             // names the connection's current stream.
             const auto c = asControl(o, 77);
             return c && c->kind == kNotification && c->parameters.at("cookie") == "9";
         }},
        {"request from the device",
         [](DeviceConnection& c) { return c.sendHostile(HostileObject::RequestFromDevice); },
         [](const Bytes& o) {
             // Told apart by its kind alone, as a response to a StartStream has the same code.
             const auto c = asControl(o, kStartStream);
             return c && c->kind == kRequest;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The object is read from the client and not through EngineSide, which would count the
        // sample of track 33 and send an acknowledgement for it.
        ASSERT_TRUE(c.send(*connection_));
        // Every one is framed whole, so the next object is found after it.
        const auto object = client().receiveObject();
        ASSERT_TRUE(object.has_value());
        EXPECT_TRUE(c.check(*object));
    }
    // None of these objects makes the device close its side, so all the cases can share one
    // connection.
    EXPECT_FALSE(connection_->closed());
}

// A timeline is checked when it is handed to streamOnStart, before any client connects, so a
// mistake in a test shows up as an exception there and not as a stream that behaves oddly.
TEST(RecordedTimelineTest, RefusesTimelinesThatCannotBePlayed) {
    const struct {
        const char* what;
        std::function<void(RecordedTimeline&)> change;
    } cases[] = {
        {"no pictures", [](RecordedTimeline& t) { t.pictures = 0; }},
        {"too many pictures",
         [](RecordedTimeline& t) { t.pictures = RecordedTimeline::kMaxPictures + 1; }},
        {"no picture rate", [](RecordedTimeline& t) { t.picturesPerSecond = 0; }},
        {"a pause shorter than a picture",
         [](RecordedTimeline& t) {
             // The pause has to be switched on as well, since its length means nothing while
             // `gapAfter` is 0.
             t.gapAfter = 5;
             t.gapLength = 1ms;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSimulator device;
        StreamOptions options;
        // Starts from the defaults, and each case changes only the fields it is about.
        RecordedTimeline timeline;
        c.change(timeline);
        options.timeline = timeline;
        EXPECT_THROW(device.streamOnStart(std::make_shared<SimulatedMedia>(), options),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace quorvel::testing::device
