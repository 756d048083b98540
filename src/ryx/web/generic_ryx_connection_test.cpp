/*
 * Drives the connection of one channel through a real RyxBufferedTransport laid over a fake
 * transport that records what is sent and closed. Two connections, on channels 3 and 4, share that
 * buffered transport, so a test can see that what one sends, or fails to send, leaves the other
 * alone. Received objects are built with the real serializer and handed straight to receiveObject.
 * Refusals are staged with the fake's flags, and calling the Delegate stored in the fake plays the
 * moment it can take data again. The connections are touched on the loop thread only, through
 * runSync, while captured log lines are read after it returns.
 */
#include "ryx/web/generic_ryx_connection.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "ryx/objects/ryx_serializer.h"
#include "ryx/web/ryx_buffered_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::waitOnLoop;

// Joins the parts in chain order, so a comparison does not depend on how the pool split the bytes.
// A null chain gives an empty string, which lets send join a header with absent data.
std::string textOf(const BufferChainPtr& chain) {
    std::string text;
    for (BufferHeader* part = chain.get() ? chain.get()->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

// A transport that records what it takes, refuses while told to, and throws for
// sample data as the long-poll transport does.
class FakeTransport : public RyxTransport {
public:
    void setHandler(TransportHandler*) override {}
    void setUnblockCallback(const Delegate<void()>& callback) override { unblock = callback; }
    void connect(const Delegate<void(bool)>&) override {}
    int state() const override { return currentState; }
    void enableMultiplex(bool) override {}
    bool send(int channel, const BufferChainPtr& header, const BufferChainPtr& data) override {
        // Tested before the refusing flag: with both flags set, an object with data throws as soon
        // as it is offered. A test that wants such an object queued must therefore put another
        // object ahead of it.
        if (data.size() > 0 && refuseSampleData) {
            throw std::logic_error("This class does not support sending sample data");
        }
        if (refusing) {
            return false;
        }
        // Header and data are joined, so a recorded object can be compared with its whole
        // serialised form.
        sent.push_back({channel, textOf(header) + textOf(data)});
        return true;
    }
    void closeChannel(int channel) override { closed.push_back(channel); }
    std::string targetName() const override { return "fake"; }
    bool isLocal() const override { return local; }

    // Calling it makes the buffered transport offer its queued objects again.
    Delegate<void()> unblock;
    int currentState = Connected;
    bool refusing = false;
    bool refuseSampleData = false;
    bool local = false;
    std::vector<std::pair<int, std::string>> sent;
    std::vector<int> closed;
};

// Gives nothing: every serialisation runs out of buffers.
class EmptyAllocator : public BufferChainAllocator {
public:
    BufferChain allocate(uint64_t) override { return BufferChain(); }
    uint64_t partitionSize() override { return 1024; }
    void setMaxGrowthBytes(uint64_t) override {}
};

class RecordingHandler : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>&) override { ++unblockDelegates; }
    bool handleSample(MediaSamplePtr sample) override {
        // Track number and bytes are copied out at once, so the checks need no hold on the sample.
        samples.push_back({sample->info.trackId, textOf(sample->data)});
        return takeSamples;
    }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        controls.push_back(message);
    }

    std::vector<std::pair<uint32_t, std::string>> samples;
    std::vector<ryx::ControlMessage> controls;
    bool takeSamples = true;
    int unblockDelegates = 0;
};

class GenericRyxConnectionTest : public ::testing::Test {
public:
    GenericRyxConnectionTest() {
        // The tests look for exact log lines, so the logger must not filter them out by level.
        log::setLogLevel("ryxconn", log::Debug);
        loop.runSync([this] {
            buffered = std::make_shared<RyxBufferedTransport>(fake);
            first = makeConnection(3);
            second = makeConnection(4);
        });
    }
    ~GenericRyxConnectionTest() override {
        // Done here because members left to the fixture's own destruction would go on the test's
        // thread, while a connection closes its channel from its destructor and belongs to the
        // loop thread.
        loop.runSync([this] {
            first.reset();
            second.reset();
            buffered.reset();
        });
        log::resetLogLevels();
    }

    std::unique_ptr<GenericRyxConnection> makeConnection(int channel) {
        auto connection =
            std::make_unique<GenericRyxConnection>(loop.reactor(), buffered, pool, samples);
        connection->setChannel(channel);
        return connection;
    }
    BufferChainPtr chainOf(const std::string& bytes) {
        BufferChain chain = pool->allocate(bytes.size());
        uint64_t at = 0;
        // The running offset carries the copy across parts, should the pool give more than one.
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), bytes.data() + at, part->size);
            at += part->size;
        }
        return BufferChainPtr(chain);
    }
    // A received "smpl" of track 2 with `payload`, its data offset `offset`.
    BufferChainPtr sampleObject(const std::string& payload) {
        SampleInfo info;
        info.trackId = 2;
        info.clean = true;
        // Header and payload are copied into one chain, the way an object arrives, whereas an
        // outgoing sample reaches send as header and data apart.
        return chainOf(textOf(ryx::serializeSampleHeader(info, payload.size(), pool)) + payload);
    }
    MediaSamplePtr outgoingSample(const std::string& payload) {
        MediaSamplePtr sample = samples->allocateSample(1, payload.size());
        // Copies everything into the first buffer, so a payload must fit there, as the short
        // strings used here do.
        std::memcpy(sample->data.get()->first()->data(), payload.data(), payload.size());
        return sample;
    }
    void onUnblocked() { ++unblocks; }
    bool logged(const std::string& part) const {
        for (const std::string& line : logs.texts()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared ahead of the loop, so it is capturing before the loop starts and is destroyed after
    // it.
    testing::LogCapture logs{"ryxconn"};
    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(pool);
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    std::shared_ptr<RyxBufferedTransport> buffered;
    std::unique_ptr<GenericRyxConnection> first;
    std::unique_ptr<GenericRyxConnection> second;
    RecordingHandler handler;
    int unblocks = 0;
};

TEST_F(GenericRyxConnectionTest, HandsEveryReceivedObjectToItsHandler) {
    loop.runSync([&] {
        first->setHandler(&handler);
        ryx::ControlMessage message;
        message.code = 7;
        message.parameters["name"] = "value";
        first->receiveObject(ryx::serializeObject(message, pool));
        first->receiveObject(sampleObject("payload bytes"));
        // With no payload the data would start exactly at the object's end. That is still a valid
        // sample and arrives as an empty string.
        first->receiveObject(sampleObject(""));
        ASSERT_EQ(handler.controls.size(), 1u);
        EXPECT_EQ(handler.controls[0].parameters, message.parameters);
        const std::vector<std::pair<uint32_t, std::string>> expected = {{2, "payload bytes"},
                                                                        {2, ""}};
        EXPECT_EQ(handler.samples, expected);
        // Received samples cannot be held back, so the handler is given no Delegate to ask for
        // more.
        EXPECT_EQ(handler.unblockDelegates, 0);
    });
}

TEST_F(GenericRyxConnectionTest, DropsWhatCannotBeRead) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    std::string farOffset;
    loop.runSync([&] {
        // Starts from a valid object and changes one byte, so the data offset is all that is wrong
        // with it.
        farOffset = textOf(sampleObject(""));
        farOffset[10] = 40;  // data offset 40 on a 36-byte object
    });
    // The cases fail at different depths: 4 bytes do not hold an object header; the full 36 bytes
    // parse, but the offset points 4 past their end; 20 bytes hold the object header but not the
    // whole sample header, so the bad offset is never reached.
    const Case cases[] = {
        {"short chain", "ctrl", "Failed to deserialize object header, chain size 4"},
        {"data offset past the end", farOffset, "Sample data offset greater than size: 40 > 36)"},
        {"cut sample header", farOffset.substr(0, 20), "Failed to deserialize sample header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.runSync([&] {
            first->setHandler(&handler);
            first->receiveObject(chainOf(c.bytes));
            EXPECT_TRUE(handler.samples.empty());
        });
        // Captured lines pile up over the cases, which works because each case expects a different
        // line.
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(GenericRyxConnectionTest, SendsObjectsBehindItsChannel) {
    loop.runSync([&] {
        ryx::ControlMessage message;
        message.code = 9;
        first->handleControlMessage(message);
        second->handleControlMessage(message);
        // The same bytes are expected on both channels: the number travels beside the object, not
        // inside it.
        const std::string bytes = textOf(ryx::serializeObject(message, pool));
        const std::vector<std::pair<int, std::string>> expected = {{3, bytes}, {4, bytes}};
        EXPECT_EQ(fake->sent, expected);
    });
}

TEST_F(GenericRyxConnectionTest, RefusesASecondSampleAndUnblocksOnceTheFirstIsTaken) {
    loop.runSync([&] {
        first->setUnblockCallback(makeDelegate<&GenericRyxConnectionTest::onUnblocked>(this));
        fake->refusing = true;
        // Accepted although the fake refuses: the buffered transport keeps the sample queued, and
        // it counts as in flight until it is taken.
        EXPECT_TRUE(first->handleSample(outgoingSample("one")));
        EXPECT_FALSE(first->handleSample(outgoingSample("two")));
        EXPECT_EQ(unblocks, 0);
        fake->refusing = false;
        // The retry sends "one", which ends its flight; because "two" was refused meanwhile, the
        // sender gets its one call.
        fake->unblock();
        EXPECT_EQ(unblocks, 1);
        // "two" was not kept, so a sender has to offer a refused sample again.
        ASSERT_EQ(fake->sent.size(), 1u);
        EXPECT_EQ(fake->sent[0].first, 3);
        EXPECT_TRUE(first->handleSample(outgoingSample("three")));
        // "three" was taken at once, so nothing is in flight when "four" comes. Without a refusal
        // there is no further unblock call.
        EXPECT_TRUE(first->handleSample(outgoingSample("four")));
        EXPECT_EQ(unblocks, 1);
    });
}

TEST_F(GenericRyxConnectionTest, AnObjectTheTransportCannotCarryFailsOnlyItsSender) {
    loop.runSync([&] {
        first->setUnblockCallback(makeDelegate<&GenericRyxConnectionTest::onUnblocked>(this));
        fake->refuseSampleData = true;
        // Nothing is queued ahead, so the sample is offered inside the call and the exception
        // reaches its sender.
        EXPECT_THROW(first->handleSample(outgoingSample("video")), std::logic_error);
        ryx::ControlMessage message;
        second->handleControlMessage(message);
        EXPECT_EQ(fake->sent.size(), 1u);
        EXPECT_EQ(buffered->queued(), 0u);

        // Queued behind a refusal, the sample is dropped when its turn comes and
        // the other channel's later object still goes out.
        fake->refusing = true;
        second->handleControlMessage(message);
        // Accepted, not thrown: it waits behind the control message and has not been offered to
        // the fake yet.
        EXPECT_TRUE(first->handleSample(outgoingSample("video")));
        EXPECT_FALSE(first->handleSample(outgoingSample("more")));
        second->handleControlMessage(message);
        fake->refusing = false;
        fake->unblock();
        // One control message from the first half and two from the second; the sample is not among
        // them.
        EXPECT_EQ(fake->sent.size(), 3u);
        EXPECT_EQ(buffered->queued(), 0u);
        // Dropping the queued sample ends its flight as sending would, so the refused "more" still
        // gets its call.
        EXPECT_EQ(unblocks, 1);
    });
    EXPECT_TRUE(logged("Channel 3: the transport cannot send this object"));
}

TEST_F(GenericRyxConnectionTest, RefusesASampleWithoutBuffersAndUnblocksOnce) {
    loop.runSync([&] {
        first = std::make_unique<GenericRyxConnection>(loop.reactor(), buffered,
                                                       std::make_shared<EmptyAllocator>(), samples);
        first->setUnblockCallback(makeDelegate<&GenericRyxConnectionTest::onUnblocked>(this));
        EXPECT_FALSE(first->handleSample(outgoingSample("frame")));
        // The refusal has no sample in flight to wait for, so the call is posted and cannot have
        // run within this turn.
        EXPECT_EQ(unblocks, 0);
    });
    EXPECT_TRUE(waitOnLoop(loop, [&] { return unblocks == 1; }));
    // Lets anything else already posted run, so a second unblock call would show in the next
    // check.
    testing::drainLoop(loop);
    loop.runSync([&] { EXPECT_EQ(unblocks, 1); });
    EXPECT_TRUE(logged("Failed to allocate buffer chain of size 41"));
}

TEST_F(GenericRyxConnectionTest, ReportsTheTransportAndClosesItsChannelWhenDestroyed) {
    loop.runSync([&] {
        fake->local = true;
        EXPECT_TRUE(first->isConnected());
        EXPECT_TRUE(first->isLocal());
        // The state is asked of the transport at each call, so the change shows without any event.
        fake->currentState = RyxTransport::Idle;
        EXPECT_FALSE(first->isConnected());
        auto unnumbered =
            std::make_unique<GenericRyxConnection>(loop.reactor(), buffered, pool, samples);
        unnumbered.reset();
        first.reset();
        // A connection that never got a number still closes its channel, under the initial -1,
        // ahead of channel 3.
        EXPECT_EQ(fake->closed, (std::vector<int>{-1, 3}));
    });
}

TEST_F(GenericRyxConnectionTest, TheErrorHandlerMayReleaseTheConnection) {
    loop.runSync([&] {
        int calls = 0;
        first->setErrorHandler([&] {
            ++calls;
            // Destroys the connection while its onTransportLost is still running, so that method
            // may not touch a member once the handler has been called.
            first.reset();
        });
        first->onTransportLost();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(fake->closed, std::vector<int>{3});
    });
}

}  // namespace
}  // namespace quorvel
