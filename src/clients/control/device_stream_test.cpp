// The engine's streaming stack (connect client, socket connection, control
// messages) against the simulated device over loopback TCP.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/control/control_code.h"
#include "clients/control/control_parameter_keys.h"
#include "clients/control/response_matcher.h"
#include "clients/control/start_stream_request.h"
#include "clients/control/stream_cookies.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "ryx/connection/socket_ryx_connection.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/loop_wait.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::Bytes;
using testing::device::DeviceConnection;
using testing::device::DeviceSimulator;
using testing::device::MediaLayout;
using testing::device::referenceDeviceMedia;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// Bounds each wait for something that must happen; reaching it fails the test.
constexpr auto kWait = 10s;
// Nothing more arrives within this when a test expects silence.
constexpr auto kQuiet = 300ms;

// Joins the sample's chain of buffers into one run of bytes, so payloads compare equal however
// they were split over buffers. A sample without data gives an empty result.
Bytes payloadOf(const MediaSample& sample) {
    Bytes bytes;
    if (sample.data) {
        for (BufferHeader* part = sample.data.get()->first(); part != nullptr; part = part->next) {
            bytes.insert(bytes.end(), part->data(), part->data() + part->size);
        }
    }
    return bytes;
}

// Holds copies, because the sample itself is let go when handleSample returns.
struct ReceivedSample {
    SampleInfo info;
    Bytes payload;
};

// The client side: what the connection hands up, kept for the test, with every
// sample it takes acknowledged as a stream retriever would. It can refuse samples
// after a given count, holding the connection's unblock Delegate until released.
// Reactor thread only.
class DeviceStreamHandler : public RyxHandler {
public:
    // The pointer is not owned. The fixture's references keep the connection alive, and assigning
    // a fresh handler clears the pointer before those references are dropped.
    void attach(RyxConnection* connection) { connection_ = connection; }

    void setUnblockCallback(const Delegate<void()>& callback) override { unblock_ = callback; }
    // Returning false refuses the sample, and the connection keeps it until unblock_ is called.
    // With refuseAfter at 3, the first three samples are stored and the fourth offer only raises
    // refusals.
    bool handleSample(MediaSamplePtr sample) override {
        if (refuseAfter && samples.size() >= *refuseAfter) {
            ++refusals;
            return false;
        }
        samples.push_back({sample->info, payloadOf(*sample)});
        // Acknowledges only while the cookies say that samples count. The number sent is how many
        // samples are stored, so the push above has to come first: the first acknowledgement
        // carries 1.
        if (connection_ != nullptr && cookies.samplesCount()) {
            connection_->handleSampleAck(
                {static_cast<uint32_t>(samples.size()), cookies.incomingCookie()});
        }
        return true;
    }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override {
        audioInfos.push_back(info);
    }
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override {
        videoInfos.push_back(info);
    }
    void handleTrackHeader(const ryx::TrackDescription& track) override { tracks.push_back(track); }
    // Hands the section's cookie to the state that handleSample consults, so acknowledging samples
    // relies on their section header coming first.
    void handleSectionHeader(const ryx::SectionHeader& section) override {
        sections.push_back(section);
        cookies.sectionStarted(static_cast<uint32_t>(section.cookie));
    }
    void handleControlMessage(const ryx::ControlMessage& message) override {
        controls.push_back(message);
    }

    // Takes samples again and tells the connection so.
    void release() {
        // The limit goes before the callback runs, so that a sample offered again from inside that
        // call is taken and not refused once more. Without a connection there is no callback to
        // call.
        refuseAfter.reset();
        if (unblock_) {
            unblock_();
        }
    }

    ryx::StreamCookies cookies;
    // How many samples to take before refusing; empty means that every sample is taken.
    std::optional<size_t> refuseAfter;
    // Counts refused offers. A second one before release() means that the connection offered again
    // without being unblocked.
    size_t refusals = 0;
    std::vector<ReceivedSample> samples;
    std::vector<ryx::TrackAudioInfo> audioInfos;
    std::vector<ryx::TrackVideoInfo> videoInfos;
    std::vector<ryx::TrackDescription> tracks;
    std::vector<ryx::SectionHeader> sections;
    std::vector<ryx::ControlMessage> controls;

private:
    RyxConnection* connection_ = nullptr;
    Delegate<void()> unblock_;
};

// Joins a simulated device, a reactor thread and the client side of one connection at a time.
// Results, errors and the handler change on the reactor thread while a test runs, so test bodies
// reach them through runSync or a waitOnLoop condition and need no lock.
class DeviceStreamTest : public ::testing::Test {
protected:
    // The connection and client are released on the reactor thread they work on. Draining
    // afterwards lets work that is still queued run while the fixture is whole: members are
    // destroyed in reverse order, so the handler would go before the loop.
    ~DeviceStreamTest() override {
        loop.runSync([&] {
            results.clear();
            connection.reset();
            client.reset();
        });
        testing::drainLoop(loop);
    }

    // Records an empty result as well, because connectTo waits for the list to fill and a failed
    // attempt has to end that wait too.
    void onConnected(const std::shared_ptr<RyxConnection>& result) {
        results.push_back(result);
        if (result) {
            // As the connection asks: handlers are set in the callback that gives it.
            result->setHandler(&handler);
            // Errors are counted and not failed on the spot, since some tests expect none and
            // others exactly one.
            result->setErrorHandler([this] { ++errors; });
            handler.attach(result.get());
            connection = result;
        }
    }

    // Connects to `port`; true once the one result has come.
    bool connectTo(int port) {
        // `results` has to be empty on entry, or the wait below ends at once on an older result;
        // tests that connect more than once clear it first.
        loop.runSync([&] {
            client = std::make_shared<SocketRyxConnectClient>(
                loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()), samplePool,
                SocketAddress(inet::IPv4, "127.0.0.1", port));
            client->connect(makeDelegate<&DeviceStreamTest::onConnected>(this));
        });
        return testing::waitOnLoop(
            loop, [&] { return !results.empty(); }, kWait);
    }

    // Connects to the device; the device's side of the connection, or empty.
    std::shared_ptr<DeviceConnection> connectToDevice() {
        if (!connectTo(device.port())) {
            return nullptr;
        }
        // connectTo is also true for an attempt that came back empty, so the connection itself is
        // checked before waiting for the device's side of it.
        bool connected = false;
        loop.runSync([&] { connected = connection != nullptr; });
        return connected ? device.waitForConnection(0, kWait) : nullptr;
    }

    // Sends a live StartStream numbered by the matcher, with the next cookie.
    void startLiveStream() {
        // Numbering through the matcher lets a test check later that the device answers with the
        // same sequence. The cookie comes from the handler's state so that the section header can
        // be compared with it.
        loop.runSync([&] {
            ryx::StreamRequestTarget target;
            target.cameraId = "camera-1";
            target.streamName = "main";
            target.cookie = handler.cookies.nextRequest();
            connection->handleControlMessage(ryx::liveStartRequest(
                matcher.numberMessage(ryx::ControlCode::StartStream), target, ""));
        });
    }

    size_t sampleCount() {
        size_t count = 0;
        loop.runSync([&] { count = handler.samples.size(); });
        return count;
    }

    int errorCount() {
        // runSync returns after the copy is made, so the test thread reads `count` without racing
        // the reactor thread.
        int count = 0;
        loop.runSync([&] { count = errors; });
        return count;
    }

    // Every send of the failed connection throws the reset error.
    void expectEverySendThrowsReset() {
        // Covers a control message, an acknowledgement and a sample. It needs a connection that
        // the fixture still holds, although that connection has failed.
        loop.runSync([&] {
            const std::function<void()> sends[] = {
                [&] { connection->handleControlMessage(ryx::ControlMessage{}); },
                [&] {
                    connection->handleSampleAck(ryx::SampleAck{1, 1});
                },
                [&] { connection->handleSample(samplePool->allocateSample(1, 16)); },
            };
            // Each send has its own try block, so one that does not throw is reported and the
            // remaining ones are still tried.
            for (const auto& send : sends) {
                try {
                    send();
                    ADD_FAILURE() << "a send on the failed connection did not throw";
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "Connection has been reset");
                }
            }
            EXPECT_FALSE(connection->isConnected());
        });
    }

    DeviceSimulator device;
    // Declared before the client and the connection, which work on its reactor, so that it is
    // destroyed after them.
    testing::ReactorThread loop;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samplePool = std::make_shared<SamplePool>(buffers);
    DeviceStreamHandler handler;
    ryx::ResponseMatcher matcher{ryx::ControlCode::StartStream};
    int errors = 0;
    // Each entry is a reference of its own, so dropping a connection takes clearing this list as
    // well as resetting `connection`.
    std::vector<std::shared_ptr<RyxConnection>> results;
    std::shared_ptr<RyxConnection> connection;
    std::shared_ptr<SocketRyxConnectClient> client;
};

TEST_F(DeviceStreamTest, ConnectGivesALocalConnectionToTheDeviceAndOneEmptyResultForAClosedPort) {
    ASSERT_TRUE(connectToDevice());
    loop.runSync([&] {
        // An ASSERT inside the lambda leaves only the lambda; the test body goes on after runSync.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(connection->isConnected());
        EXPECT_TRUE(connection->isLocal());
        EXPECT_EQ(connection->remoteAddress(),
                  SocketAddress(inet::IPv4, "127.0.0.1", device.port()));
        results.clear();
        connection.reset();
    });

    ASSERT_TRUE(connectTo(testing::freePort(testing::Transport::Tcp)));
    // Drained before counting, so that a second result already queued would show up in the size
    // check.
    testing::drainLoop(loop);
    loop.runSync([&] {
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], nullptr);
    });
}

TEST_F(DeviceStreamTest, LiveStartIsAnsweredAndEverySampleArrivesAsTheDeviceSentIt) {
    const auto media = referenceDeviceMedia();
    TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
    device.streamOnStart(media, StreamOptions{});
    const auto far = connectToDevice();
    ASSERT_TRUE(far);

    startLiveStream();
    const auto result = far->waitForPlannedStream(kWait);
    ASSERT_TRUE(result.has_value()) << "the device did not finish the stream";
    EXPECT_TRUE(result->complete) << result->failure;
    // The number of samples does not depend on the start time, so the default layout gives it
    // before the stream's real start is known.
    const size_t expectedCount = media->samples(MediaLayout{}).size();
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return handler.samples.size() >= expectedCount; }, kWait));
    // Lets anything still queued arrive, so that surplus samples, controls or errors are caught by
    // the exact counts below.
    testing::drainLoop(loop);

    loop.runSync([&] {
        EXPECT_EQ(errors, 0);
        // The device's answer is the response the matcher waits for.
        ASSERT_EQ(handler.controls.size(), 1u);
        EXPECT_EQ(handler.controls[0].kind, static_cast<uint32_t>(ryx::ControlKind::Response));
        EXPECT_TRUE(matcher.takeResponse(handler.controls[0]));
        EXPECT_FALSE(matcher.awaitingResponse());

        ASSERT_EQ(handler.sections.size(), 1u);
        // The section header brings back only the low 16 bits of the cookie, so the request's
        // cookie is cut to that width: 0x10001 would come back as 1.
        EXPECT_EQ(static_cast<uint32_t>(handler.sections[0].cookie),
                  handler.cookies.requestCookie() & 0xFFFF);

        const MediaLayout layout;
        const testing::device::Track video = media->videoTrack(layout.videoTrackId);
        const testing::device::Track audio = media->audioTrack(layout.audioTrackId);
        ASSERT_EQ(handler.tracks.size(), 2u);
        // The order matters: the video track's header must arrive first and the audio track's
        // second.
        for (size_t i = 0; i < 2; ++i) {
            const testing::device::Track& sent = i == 0 ? video : audio;
            const auto& [trackId, track] = handler.tracks[i];
            SCOPED_TRACE("track " + std::to_string(sent.trackId));
            EXPECT_EQ(trackId, sent.trackId);
            EXPECT_EQ(track.mediaType, sent.mediaType);
            EXPECT_EQ(track.codecType, sent.codecType);
            EXPECT_EQ(track.clockRate, sent.clockRate);
            EXPECT_EQ(track.bitRate, sent.bitRate);
            EXPECT_EQ(track.profile, sent.profile);
            EXPECT_EQ(track.configuration, sent.blobs);
        }
        // Also pins the order inside the configuration, the sequence parameter set before the
        // picture parameter set.
        EXPECT_EQ(
            handler.tracks[0].second.configuration,
            (std::vector<Bytes>{media->sequenceParameterSet(), media->pictureParameterSet()}));

        const auto videoInfo = media->videoInfo(layout.videoTrackId);
        ASSERT_EQ(handler.videoInfos.size(), 1u);
        EXPECT_EQ(handler.videoInfos[0].first, videoInfo.trackId);
        EXPECT_EQ(handler.videoInfos[0].second.width, videoInfo.width);
        EXPECT_EQ(handler.videoInfos[0].second.height, videoInfo.height);
        const auto audioInfo = media->audioInfo(layout.audioTrackId);
        ASSERT_EQ(handler.audioInfos.size(), 1u);
        EXPECT_EQ(handler.audioInfos[0].first, audioInfo.trackId);
        EXPECT_EQ(handler.audioInfos[0].second.sampleRate, audioInfo.sampleRate);
        EXPECT_EQ(handler.audioInfos[0].second.channels, audioInfo.channels);
        EXPECT_EQ(handler.audioInfos[0].second.bitsPerSample, audioInfo.bitsPerSample);

        // A live stream starts at the device's present; the first sample tells when.
        ASSERT_EQ(handler.samples.size(), expectedCount);
        MediaLayout started;
        started.startTime = static_cast<int64_t>(handler.samples[0].info.time.toTimestamp());
        // Rebuilds the planned samples from the first received time. The times are thus checked
        // relative to that sample and not against a clock.
        const auto sent = media->samples(started);
        for (size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE("sample " + std::to_string(i + 1));
            const SampleInfo& info = handler.samples[i].info;
            EXPECT_EQ(info.trackId, sent[i].trackId);
            EXPECT_EQ(info.time.toTimestamp(), static_cast<uint64_t>(sent[i].time));
            EXPECT_EQ(info.secondTime, sent[i].secondTime);
            EXPECT_EQ(info.sampleNumber, sent[i].mediaTimestamp);
            EXPECT_EQ(info.clean, sent[i].clean);
            EXPECT_EQ(info.frameEnd, sent[i].frameEnd);
            EXPECT_EQ(info.catchUp, sent[i].catchUp);
            EXPECT_EQ(info.auxFlag, sent[i].fourthFlag);
            EXPECT_EQ(handler.samples[i].payload, sent[i].payload);
        }
    });
    // The device saw the request with the cookie, and one acknowledgement a sample.
    EXPECT_TRUE(device.received().waitForCount("sack", expectedCount, kWait));
    EXPECT_TRUE(device.received().faults().empty());
}

TEST_F(DeviceStreamTest, RefusingHandlerStopsTheStreamUntilItUnblocksThenEverySampleArrivesOnce) {
    const auto media = referenceDeviceMedia();
    TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
    const size_t total = media->samples(MediaLayout{}).size();
    constexpr size_t kTakenBeforeRefusing = 3;
    constexpr uint32_t kWindow = 8;
    // The stream must be too long for the paced device to finish while it is refused: 3
    // acknowledged samples plus a window of 8 let it send 11, and the check asks for at least 13.
    ASSERT_GT(total, kTakenBeforeRefusing + kWindow + 1);
    const struct {
        const char* what;
        // 0: the device sends without waiting for acknowledgements.
        uint32_t maxInFlight;
    } cases[] = {
        {"device paced by acknowledgements", kWindow},
        {"device that sends everything at once", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case makes its connection number 0 the one just opened.
        DeviceSimulator simulator;
        StreamOptions options;
        options.maxInFlight = c.maxInFlight;
        simulator.streamOnStart(media, options);
        loop.runSync([&] {
            // A new handler drops the last case's samples, cookies and connection pointer. The
            // limit is set before connecting, so it holds from the first sample on.
            handler = DeviceStreamHandler();
            handler.refuseAfter = kTakenBeforeRefusing;
            results.clear();
            connection.reset();
        });
        ASSERT_TRUE(connectTo(simulator.port()));
        const auto far = simulator.waitForConnection(0, kWait);
        ASSERT_TRUE(far);
        loop.runSync([&] {
            ryx::StreamRequestTarget target;
            target.cameraId = "camera-1";
            target.cookie = handler.cookies.nextRequest();
            ryx::ControlMessage start = ryx::liveStartRequest(1, target, "");
            // Assigned after the request is built, so it replaces any value the builder set. The
            // two cases send "8" and "0".
            start.parameters[ryx::param::kMaxInFlight] = std::to_string(c.maxInFlight);
            connection->handleControlMessage(start);
        });

        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return handler.refusals > 0; }, kWait));
        if (c.maxInFlight > 0) {
            // Unacknowledged, the device stops at its window and the stream stalls.
            EXPECT_FALSE(far->waitForPlannedStream(kQuiet).has_value());
        } else {
            // Everything was sent and sits in the socket, unread.
            const auto sent = far->waitForPlannedStream(kWait);
            ASSERT_TRUE(sent.has_value());
            EXPECT_TRUE(sent->complete) << sent->failure;
        }
        // The refused sample is held: nothing more is offered while the handler refuses.
        EXPECT_FALSE(testing::waitOnLoop(
            loop,
            [&] { return handler.refusals > 1 || handler.samples.size() > kTakenBeforeRefusing; },
            kQuiet));
        loop.runSync([&] {
            EXPECT_EQ(handler.samples.size(), kTakenBeforeRefusing);
            // Holding it, the connection reads nothing more from the socket.
            const auto socketConnection =
                std::dynamic_pointer_cast<SocketRyxConnection>(connection);
            ASSERT_NE(socketConnection, nullptr);
            // Comparing the names and not the values makes a failure print both states.
            EXPECT_STREQ(
                SocketRyxConnection::nameOf(socketConnection->receiveState()),
                SocketRyxConnection::nameOf(SocketRyxConnection::ReceiveState::HeldSample));
            // Released on the reactor thread, where the connection expects its callback, and only
            // after the held state has been checked.
            handler.release();
        });

        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return handler.samples.size() >= total; }, kWait));
        // The paced device can finish only now that acknowledgements flow again; for the other
        // case this gives the finished result once more.
        const auto result = far->waitForPlannedStream(kWait);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->complete) << result->failure;
        testing::drainLoop(loop);
        loop.runSync([&] {
            EXPECT_EQ(errors, 0);
            // The exact total shows that the held sample was neither lost nor delivered twice.
            ASSERT_EQ(handler.samples.size(), total);
            MediaLayout started;
            started.startTime = static_cast<int64_t>(handler.samples[0].info.time.toTimestamp());
            const auto expected = media->samples(started);
            for (size_t i = 0; i < total; ++i) {
                EXPECT_EQ(handler.samples[i].info.time.toTimestamp(),
                          static_cast<uint64_t>(expected[i].time))
                    << "sample " << i + 1;
                EXPECT_EQ(handler.samples[i].payload, expected[i].payload) << "sample " << i + 1;
            }
            // Both references go before this case's simulator leaves scope, and the drain below
            // lets the closing finish before the next case replaces the handler.
            results.clear();
            connection.reset();
        });
        testing::drainLoop(loop);
    }
}

// Each case breaks the stream in another way, and all must end alike: one error call, nothing
// broken handed up, and sends that throw from then on.
TEST_F(DeviceStreamTest, MisbehavingDeviceFailsTheConnectionOnceAndSendsThenThrow) {
    const struct {
        const char* what;
        // Returns whether the device managed to send its bad bytes; if not, the case has tested
        // nothing and fails.
        std::function<bool(DeviceConnection&)> misbehave;
    } cases[] = {
        {"closes inside an object",
         [](DeviceConnection& far) {
             return far.sendHalfThenClose(
                 testing::device::encode(testing::device::VideoInfo{1, 320, 240}));
         }},
        {"sends a sample length no sample reaches",
         [](DeviceConnection& far) { return far.sendHugeSample(); }},
        {"sends a control message too long to be one",
         [](DeviceConnection& far) { return far.sendOversized(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSimulator simulator;
        loop.runSync([&] {
            handler = DeviceStreamHandler();
            errors = 0;
            results.clear();
            connection.reset();
        });
        ASSERT_TRUE(connectTo(simulator.port()));
        const auto far = simulator.waitForConnection(0, kWait);
        ASSERT_TRUE(far);
        ASSERT_TRUE(c.misbehave(*far));
        ASSERT_TRUE(testing::waitOnLoop(
            loop, [&] { return errors > 0; }, kWait));
        // Whatever else comes, or the close that follows, calls it no second time.
        far->close();
        EXPECT_FALSE(testing::waitOnLoop(
            loop, [&] { return errors > 1; }, kQuiet));
        loop.runSync([&] {
            // The oversized sample and control message must not reach the handler, not even in
            // part.
            EXPECT_TRUE(handler.samples.empty());
            EXPECT_TRUE(handler.controls.empty());
        });
        expectEverySendThrowsReset();
        loop.runSync([&] {
            results.clear();
            connection.reset();
        });
        testing::drainLoop(loop);
    }
}

TEST_F(DeviceStreamTest, UnknownObjectIsSkippedAndTheNextOneArrives) {
    const auto far = connectToDevice();
    ASSERT_TRUE(far);
    testing::device::Section section;
    section.cookie = 9;
    section.text = "after";
    // The two objects go out back to back, so the section can be read only if the connection skips
    // exactly the bytes of the unknown object.
    ASSERT_TRUE(far->sendUnknownTag());
    ASSERT_TRUE(far->sendObject(section));
    ASSERT_TRUE(testing::waitOnLoop(
        loop, [&] { return !handler.sections.empty(); }, kWait));
    loop.runSync([&] {
        EXPECT_EQ(errors, 0);
        EXPECT_TRUE(connection->isConnected());
        ASSERT_EQ(handler.sections.size(), 1u);
        EXPECT_EQ(handler.sections[0].cookie, 9);
        EXPECT_EQ(handler.sections[0].text, "after");
        // The connection still carries requests to the device.
        connection->handleControlMessage(ryx::ControlMessage{});
    });
    // Shows that the sending direction survived too: the empty request sent above reaches the
    // device.
    EXPECT_TRUE(device.received().waitForCount("ctrl", 1, kWait));
}

TEST_F(DeviceStreamTest, DeviceThatStopsReadingFailsTheConnectionOnceAtTheSendQueueCap) {
    const auto far = connectToDevice();
    ASSERT_TRUE(far);
    // Each request fills most of a buffer partition, so the socket buffers of both
    // ends fill after a few thousand.
    ryx::ControlMessage request;
    request.code = static_cast<uint32_t>(ryx::ControlCode::ChangeStream);
    request.parameters["padding"] = std::string(900, 'p');
    // Enough to fill the socket buffers of both ends and then the queue.
    constexpr size_t kMaxBatches = 2000;
    // 2000 batches of 100 requests with 900 bytes of padding each come to at least 180 MB, the
    // most this test will send.
    constexpr size_t kBatch = 100;
    // Sends one batch; false once the connection has failed.
    const auto sendBatch = [&] {
        bool failed = false;
        loop.runSync([&] {
            // Stops as soon as an error is counted, because a send on the failed connection throws
            // and the exception would leave the lambda.
            for (size_t i = 0; i < kBatch && errors == 0; ++i) {
                connection->handleControlMessage(request);
            }
            failed = errors > 0;
        });
        return !failed;
    };

    // A device that reads takes batch after batch: the queue drains between turns.
    for (size_t batch = 0; batch < 20; ++batch) {
        ASSERT_TRUE(sendBatch()) << "failed while the device read, batch " << batch;
        // Waiting for the running total, 100, 200 and so on up to 2000, means each batch has
        // arrived before the next is queued, so the cap is not reached by sending fast.
        ASSERT_TRUE(device.received().waitForCount("ctrl", (batch + 1) * kBatch, kWait));
    }

    far->stopReading();
    size_t batches = 0;
    // The limit is tested first, so a connection that never fails ends the loop and is reported by
    // the check below. `batches` counts only those sent without an error.
    while (batches < kMaxBatches && sendBatch()) {
        ++batches;
    }
    ASSERT_LT(batches, kMaxBatches) << "the connection never gave up on the device";
    // What the device still takes, and its close, call the error handler no second time.
    far->resumeReading();
    far->close();
    EXPECT_FALSE(testing::waitOnLoop(
        loop, [&] { return errors > 1; }, kQuiet));
    // The quiet wait rules out a second call; this pins the count at exactly one.
    EXPECT_EQ(errorCount(), 1);
    expectEverySendThrowsReset();
}

}  // namespace
}  // namespace quorvel
