/*
 * Runs the multiplexer over a fake transport whose connect ends only when a test calls complete,
 * so a test can act between the start of a connect and its result. The fixture works on a real
 * loop thread. Because attempts complete on a later turn, the tests leave runSync and wait for
 * results before checking them. Multiplexer, clients and connections are held separately, so each
 * can be released alone or from inside a callback. The last test uses a stepped reactor instead,
 * to move the clock up to the sweep timer.
 */
#include "ryx/web/generic_ryx_multiplex_client.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "ryx/objects/ryx_serializer.h"
#include "ryx/web/generic_ryx_connection.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::ReactorThread;
using testing::waitOnLoop;

// A transport whose connect the test completes.
class FakeTransport : public RyxTransport {
public:
    // Null is stored as well, which is how the tests see that the multiplexer has detached itself.
    void setHandler(TransportHandler* newHandler) override { handler = newHandler; }
    void setUnblockCallback(const Delegate<void()>&) override {}
    void connect(const Delegate<void(bool)>& completion) override {
        ++connects;
        // Leaving Idle is what makes a second attempt wait for this connect instead of starting
        // another.
        currentState = Connecting;
        pending = completion;
    }
    int state() const override { return currentState; }
    void enableMultiplex(bool enable) override { multiplex = enable; }
    bool send(int, const BufferChainPtr&, const BufferChainPtr&) override { return true; }
    void closeChannel(int channel) override { closed.push_back(channel); }
    std::string targetName() const override { return "device.example"; }
    bool isLocal() const override { return false; }

    void complete(bool ok) {
        // The state changes before the completion runs, so whatever it calls already sees the
        // outcome.
        currentState = ok ? Connected : Idle;
        // Emptied before the call, so a connect started from inside it would not be overwritten.
        std::exchange(pending, {})(ok);
    }

    TransportHandler* handler = nullptr;
    Delegate<void(bool)> pending;
    int currentState = Idle;
    int connects = 0;
    bool multiplex = false;
    std::vector<int> closed;
};

class CountingHandler : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage&) override { ++controls; }
    int controls = 0;
};

class GenericRyxMultiplexClientTest : public ::testing::Test {
public:
    GenericRyxMultiplexClientTest() {
        loop.runSync([this] {
            multiplexer =
                std::make_unique<GenericRyxMultiplexClient>(loop.reactor(), fake, pool, samples);
        });
    }
    ~GenericRyxMultiplexClientTest() override {
        // Connections close their channels as they go, so they are released on the loop thread.
        loop.runSync([this] {
            connections.clear();
            clients.clear();
            multiplexer.reset();
        });
    }

    void onConnection(const std::shared_ptr<RyxConnection>& connection) {
        // A failed attempt is recorded as a null entry, so the size of results counts finished
        // attempts, not successes. The cast holds because the multiplexer makes no other kind of
        // connection.
        results.push_back(std::static_pointer_cast<GenericRyxConnection>(connection));
    }
    // Starts an attempt on a new client (on the loop thread).
    void attempt() {
        // The client must be kept: the waiting list refers to it weakly, and an attempt ends with
        // its client.
        clients.push_back(multiplexer->newConnectClient());
        clients.back()->connect(makeDelegate<&GenericRyxMultiplexClientTest::onConnection>(this));
    }
    // A connected transport with `count` live channel connections, numbered 1 on.
    void openChannels(size_t count) {
        loop.runSync([&] {
            // This attempt starts the connect; those in the loop below find the transport up. Each
            // posts its finish in turn, which gives the numbers in order from 1.
            attempt();
            fake->complete(true);
            for (size_t i = 1; i < count; ++i) {
                attempt();
            }
        });
        ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == count; }));
        loop.runSync([&] {
            for (auto& result : results) {
                connections.push_back(result);
            }
            // Leaves connections as the only owner, so resetting an entry there really destroys
            // the connection, and lets each test count its own results from zero.
            results.clear();
        });
    }

    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(pool);
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    std::unique_ptr<GenericRyxMultiplexClient> multiplexer;
    std::vector<std::shared_ptr<RyxConnectClient>> clients;
    std::vector<std::shared_ptr<GenericRyxConnection>> results;
    std::vector<std::shared_ptr<GenericRyxConnection>> connections;
};

TEST_F(GenericRyxMultiplexClientTest, AttemptsWhileIdleShareOneConnectAndGetItsResultInOrder) {
    loop.runSync([&] {
        EXPECT_TRUE(fake->multiplex);
        EXPECT_EQ(multiplexer->targetName(), "device.example");
        attempt();
        attempt();
        // The second attempt found the transport connecting and only joined the list.
        EXPECT_EQ(fake->connects, 1);
        fake->complete(true);
        EXPECT_TRUE(results.empty());  // never inside the transport's callback
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == 2; }));
    loop.runSync([&] {
        EXPECT_EQ(results[0]->channel(), 1);
        EXPECT_EQ(results[1]->channel(), 2);
        EXPECT_TRUE(results[0]->isConnected());
        results.clear();
        // Set by hand, without reporting a loss, so that the next attempt starts a connect again.
        fake->currentState = RyxTransport::Idle;
        attempt();
        attempt();
        fake->complete(false);
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == 2; }));
    loop.runSync([&] { EXPECT_TRUE(!results[0] && !results[1]); });
}

TEST_F(GenericRyxMultiplexClientTest, HandsOut255ChannelsAndRefusesThe256th) {
    openChannels(255);
    loop.runSync([&] {
        for (size_t i = 0; i < connections.size(); ++i) {
            ASSERT_EQ(connections[i]->channel(), static_cast<int>(i + 1));
        }
        // The transport is up, so this attempt gets as far as building a connection before it
        // finds no free number.
        attempt();
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == 1; }));
    loop.runSync([&] {
        EXPECT_EQ(results[0], nullptr);
        // The refused connection closed its never-given number on its way out.
        EXPECT_EQ(fake->closed, std::vector<int>{-1});
        results.clear();
        // Numbers come back lowest first as soon as their connection is gone.
        connections[9].reset();
        connections[4].reset();
        attempt();
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == 1; }));
    // Entries 9 and 4 held channels 10 and 5. The lower number wins although it was released last,
    // and no sweep was needed.
    loop.runSync([&] { EXPECT_EQ(results[0]->channel(), 5); });
}

TEST_F(GenericRyxMultiplexClientTest, RoutesObjectsToTheConnectionOfTheirChannel) {
    openChannels(2);
    loop.runSync([&] {
        CountingHandler first;
        CountingHandler second;
        connections[0]->setHandler(&first);
        connections[1]->setHandler(&second);
        const auto control = [&] { return ryx::serializeObject(ryx::ControlMessage(), pool); };
        fake->handler->dataReceived(1, control());
        fake->handler->dataReceived(2, control());
        fake->handler->dataReceived(2, control());
        // Dropped without effect, like the two after it: 0 is never handed out, 256 lies past the
        // table and 3 has no connection.
        fake->handler->dataReceived(0, control());
        fake->handler->dataReceived(256, control());
        fake->handler->dataReceived(3, control());
        EXPECT_EQ(first.controls, 1);
        EXPECT_EQ(second.controls, 2);
        // Routing stops with the connection itself, though no sweep has freed the number yet.
        connections[1].reset();
        fake->handler->dataReceived(2, control());
        EXPECT_EQ(second.controls, 2);
    });
}

TEST_F(GenericRyxMultiplexClientTest, LosingTheTransportFailsEveryoneOnceAndFreesEveryNumber) {
    openChannels(3);
    std::vector<int> errors(3, 0);
    loop.runSync([&] {
        for (size_t i = 0; i < 3; ++i) {
            connections[i]->setErrorHandler([&errors, i] { ++errors[i]; });
        }
        // The first connection's owner drops everything from inside its handler.
        connections[0]->setErrorHandler([&] {
            ++errors[0];
            // transportLost still holds a reference, so the connection outlives the handler that
            // is running inside it.
            connections[0].reset();
            clients.clear();
            // From here only the reference inside transportLost keeps the shared state, yet the
            // loop must still reach channels 2 and 3. The state goes when that call returns, and
            // detaches the handler then.
            multiplexer.reset();
        });
        fake->currentState = RyxTransport::Idle;
        fake->handler->transportLost();
        EXPECT_EQ(errors, (std::vector<int>{1, 1, 1}));
        // The survivors keep the transport, which no longer calls a freed state.
        EXPECT_EQ(fake->handler, nullptr);
        EXPECT_FALSE(connections[1]->isConnected());
    });
}

TEST_F(GenericRyxMultiplexClientTest, AConnectEndingAfterTheMultiplexerWentReachesNothing) {
    openChannels(1);
    loop.runSync([&] {
        fake->currentState = RyxTransport::Idle;
        fake->handler->transportLost();
        // A new attempt starts the connect again; then everything but the old
        // channel's connection, which keeps the transport, is let go.
        attempt();
        // One connect from openChannels and one from this attempt, which found the transport idle.
        EXPECT_EQ(fake->connects, 2);
        clients.clear();
        multiplexer.reset();
        // The completion is bound to the relay, which the old connection keeps through its
        // transport. The state has gone and cleared the relay's pointer, so the result stops
        // there.
        fake->complete(true);
    });
    // Anything posted by mistake runs here, before the check that nothing arrived.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(fake->handler, nullptr);
    });
}

TEST_F(GenericRyxMultiplexClientTest, AWaitingAttemptFailsWhenTheTransportIsLost) {
    loop.runSync([&] {
        attempt();
        // The connect never completes in this test; the loss alone has to end the attempt.
        fake->handler->transportLost();
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return results.size() == 1; }));
    loop.runSync([&] { EXPECT_EQ(results[0], nullptr); });
}

TEST_F(GenericRyxMultiplexClientTest, ResetAbandonsTheAttempt) {
    loop.runSync([&] {
        attempt();
        // Reset while waiting: the client leaves the list before the result comes.
        clients.back()->reset();
        fake->complete(true);
        attempt();
        // Reset at the later stage: the transport is up by now, so connect has already posted the
        // finish that must not deliver.
        clients.back()->reset();
    });
    testing::drainLoop(loop);
    loop.runSync([&] { EXPECT_TRUE(results.empty()); });
}

TEST_F(GenericRyxMultiplexClientTest, SweepClosesGoneChannelsWhileAnotherLives) {
    openChannels(3);
    loop.runSync([&] {
        connections[1].reset();
        EXPECT_EQ(fake->closed, std::vector<int>{2});  // its own close on the way out
        multiplexer->sweep();
        // The second 2 is the sweep's own close, sent because channels 1 and 3 still live.
        EXPECT_EQ(fake->closed, (std::vector<int>{2, 2}));
        EXPECT_FALSE(multiplexer->isIdle());
        // The first sweep cleared the mark on channel 2, so this one has nothing to report.
        multiplexer->sweep();
        EXPECT_EQ(fake->closed.size(), 2u);

        fake->closed.clear();
        connections[0].reset();
        connections[2].reset();
        multiplexer->sweep();
        EXPECT_EQ(fake->closed, (std::vector<int>{1, 3}));  // only their own closes
        EXPECT_TRUE(multiplexer->isIdle());
        // The client is thrown away at once; asking for it is enough to end the idle state.
        multiplexer->newConnectClient();
        EXPECT_FALSE(multiplexer->isIdle());
    });
}

// The sweep on its own timer, with the clock in the test's hands.
TEST(GenericRyxMultiplexClientSweepTest,
     EveryTenSecondsGoneChannelsAreFreedAndClosedWhileOneLives) {
    // Nothing runs on this reactor by itself: runReady runs what was posted, and advance moves the
    // clock that the sweep timer follows.
    const auto reactor = std::make_shared<testing::SteppedReactor>();
    const auto pool = std::make_shared<BufferPool>(1024);
    const auto fake = std::make_shared<FakeTransport>();
    auto multiplexer = std::make_unique<GenericRyxMultiplexClient>(
        reactor, fake, pool, std::make_shared<SamplePool>(pool));
    std::vector<std::shared_ptr<RyxConnection>> connections;
    struct Collector {
        void onConnection(const std::shared_ptr<RyxConnection>& connection) {
            got->push_back(connection);
        }
        std::vector<std::shared_ptr<RyxConnection>>* got;
    } collector{&connections};
    std::vector<std::shared_ptr<RyxConnectClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(multiplexer->newConnectClient());
        clients.back()->connect(makeDelegate<&Collector::onConnection>(&collector));
    }
    fake->complete(true);
    // complete has only posted the three attempts' finishes; they run here.
    reactor->runReady();
    ASSERT_EQ(connections.size(), 3u);

    connections[1].reset();
    EXPECT_EQ(fake->closed, std::vector<int>{2});  // its own close on the way out
    reactor->advance(Duration::milliseconds(9999));
    EXPECT_EQ(fake->closed, std::vector<int>{2}) << "no sweep before ten seconds";
    reactor->advance(Duration::milliseconds(1));
    EXPECT_EQ(fake->closed, (std::vector<int>{2, 2})) << "the sweep closes it again";
    EXPECT_FALSE(multiplexer->isIdle());
    reactor->advance(GenericRyxMultiplexClient::kSweepInterval);
    EXPECT_EQ(fake->closed.size(), 2u) << "a freed number is closed once by the sweep";

    // The freed number is the next one handed out.
    clients[1]->reset();
    clients[1]->connect(makeDelegate<&Collector::onConnection>(&collector));
    reactor->runReady();
    // The count includes the entry emptied above, so the new connection is the fourth, at index 3.
    ASSERT_EQ(connections.size(), 4u);
    EXPECT_EQ(std::static_pointer_cast<GenericRyxConnection>(connections[3])->channel(), 2);

    fake->closed.clear();
    connections.clear();
    // Four entries but three closes, for channels 1, 3 and the reused 2, since one entry was
    // already null.
    EXPECT_EQ(fake->closed.size(), 3u) << "each connection closes its own channel";
    reactor->advance(GenericRyxMultiplexClient::kSweepInterval);
    EXPECT_EQ(fake->closed.size(), 3u) << "no live channel: no close requests";
    EXPECT_TRUE(multiplexer->isIdle());
    multiplexer.reset();
    // The clients still hold the shared state here, but the timer belongs to the multiplexer, so
    // six intervals pass with no sweep pending.
    reactor->advance(Duration::seconds(60));
    EXPECT_EQ(reactor->pending(), 0u) << "the sweep timer stops with the multiplexer";
}

}  // namespace
}  // namespace quorvel
