#include "p2p/stun/net_stun_agent.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/stun_test_doubles.h"

namespace quorvel::stun {
namespace {

using testing::CountingRandomSource;
using testing::ManualSteadyClock;
using testing::RecordingDatagramSocket;

const SocketAddress kLocal(inet::IPv4, "10.0.0.1", 5000);
const SocketAddress kServer(inet::IPv4, "10.0.0.2", 3478);
const SocketAddress kOther(inet::IPv4, "10.0.0.3", 3478);
constexpr Duration kRto = Duration::milliseconds(100);
constexpr Duration kTick = Duration::milliseconds(20);

struct Outcome {
    unsigned result;
    std::shared_ptr<Message> response;
    SocketAddress source;
    SocketAddress local;
    int64_t atMicros;
};

class NetStunAgentTest : public ::testing::Test {
protected:
    NetStunAgentTest() { log::setLogLevel("stunagent", log::Debug); }
    ~NetStunAgentTest() override { log::resetLogLevels(); }

    std::shared_ptr<Message> request() {
        auto message = std::make_shared<Message>(MessageClass::Request, kMethodBinding,
                                                 agent.newTransactionId());
        message->addAttribute(attr::kSoftware, kSoftwareName);
        return message;
    }

    TaskHandle start(const std::shared_ptr<Message>& message, const std::string& key = "") {
        return agent.sendRequest(
            owner, message, socket, kServer, kRto, key,
            [this](unsigned result, std::shared_ptr<Message> response, const SocketAddress& source,
                   const SocketAddress& local) {
                outcomes.push_back({result, std::move(response), source, local, clock->micros});
            });
    }

    // A success response to `message`, signed with `key` unless it is empty.
    static std::vector<uint8_t> responseTo(const Message& message, const std::string& key) {
        Message response(MessageClass::SuccessResponse, kMethodBinding, message.transactionId());
        response.addXorMappedAddress(SocketAddress(inet::IPv4, "203.0.113.9", 40000));
        if (!key.empty()) {
            response.addMessageIntegrity(key);
        }
        response.addFingerprint();
        return std::vector<uint8_t>(response.data(), response.data() + response.size());
    }

    bool deliver(const std::vector<uint8_t>& bytes, const SocketAddress& source = kServer) {
        return agent.handleMessage(socket, source, bytes.data(), bytes.size(), false, {});
    }

    // Moves the clock one tick at a time up to `until`, running the timers each time.
    void runUntil(Duration until) {
        while (clock->micros + kTick.totalMicroseconds() <= until.totalMicroseconds()) {
            clock->advance(kTick);
            agent.processTimers();
        }
    }

    std::vector<int64_t> sendTimesMs() const {
        std::vector<int64_t> times;
        for (const auto& datagram : socket->sent) {
            times.push_back(datagram.atMicros / 1000);
        }
        return times;
    }

    std::shared_ptr<ManualSteadyClock> clock = std::make_shared<ManualSteadyClock>();
    std::shared_ptr<CountingRandomSource> random = std::make_shared<CountingRandomSource>();
    NetStunAgent agent{clock, random};
    std::shared_ptr<RecordingDatagramSocket> socket =
        std::make_shared<RecordingDatagramSocket>(clock, kLocal);
    AsyncHandle owner;
    std::vector<Outcome> outcomes;
};

TEST_F(NetStunAgentTest, RetransmitsWithDoublingTimeoutAndFailsAfterSeventyNineTimeouts) {
    const auto message = request();
    start(message);
    runUntil(Duration::milliseconds(7900));
    EXPECT_EQ(sendTimesMs(), (std::vector<int64_t>{0, 100, 300, 700, 1500, 3100, 6300}));
    for (const auto& datagram : socket->sent) {
        EXPECT_EQ(datagram.destination, kServer);
        EXPECT_EQ(datagram.bytes,
                  std::vector<uint8_t>(message->data(), message->data() + message->size()));
    }
    EXPECT_TRUE(outcomes.empty());

    runUntil(Duration::milliseconds(7920));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, StunAgent::kFailed);
    EXPECT_EQ(outcomes[0].response, nullptr);
    EXPECT_FALSE(outcomes[0].source.isValid());
    EXPECT_FALSE(outcomes[0].local.isValid());
    EXPECT_EQ(agent.pendingCount(), 0u);
}

TEST_F(NetStunAgentTest, PacesRequestsTwentyMillisecondsApartWhateverItAnswers) {
    start(request());
    start(request());
    EXPECT_EQ(sendTimesMs(), std::vector<int64_t>{0});
    runUntil(Duration::milliseconds(20));
    EXPECT_EQ(sendTimesMs(), (std::vector<int64_t>{0, 20}));

    // A flood of answers (one per millisecond, as to a peer's junk requests) holds
    // back neither a new request nor a retransmission.
    const auto flooded = request();
    clock->micros = 40'000;
    start(flooded);
    ASSERT_EQ(socket->sent.size(), 3u);
    size_t answers = 0;
    for (int64_t at = 41'000; at <= 140'000; at += 1'000) {
        clock->micros = at;
        agent.sendMessage(std::make_shared<Message>(MessageClass::ErrorResponse, kMethodBinding,
                                                    agent.newTransactionId()),
                          socket, kOther);
        ++answers;
        if (at % kTick.totalMicroseconds() == 0) {
            agent.processTimers();
        }
    }
    std::vector<int64_t> requestTimesMs;
    for (const auto& datagram : socket->sent) {
        if (datagram.destination == kServer) {
            requestTimesMs.push_back(datagram.atMicros / 1000);
        }
    }
    EXPECT_EQ(socket->sent.size(), requestTimesMs.size() + answers);
    // The first two requests retransmit at 100 and 120, the third at 140 (40 + RTO).
    EXPECT_EQ(requestTimesMs, (std::vector<int64_t>{0, 20, 40, 100, 120, 140}));
}

TEST_F(NetStunAgentTest, ManyRequestsLeaveOnePerPass) {
    for (int i = 0; i < 5; ++i) {
        start(request());
    }
    runUntil(Duration::milliseconds(80));
    EXPECT_EQ(sendTimesMs(), (std::vector<int64_t>{0, 20, 40, 60, 80}));
}

TEST_F(NetStunAgentTest, ResponseFailingIntegrityIsIgnoredAndAGoodOneCompletes) {
    const auto message = request();
    start(message, "remote-password");
    EXPECT_TRUE(deliver(responseTo(*message, "wrong-password")));
    EXPECT_TRUE(deliver(responseTo(*message, "")));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(agent.pendingCount(), 1u);

    clock->micros = 50'000;
    EXPECT_TRUE(deliver(responseTo(*message, "remote-password")));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, StunAgent::kResponse);
    EXPECT_EQ(outcomes[0].source, kServer);
    EXPECT_EQ(outcomes[0].local, kLocal);
    EXPECT_EQ(outcomes[0].response->mappedAddress(),
              SocketAddress(inet::IPv4, "203.0.113.9", 40000));
    EXPECT_EQ(agent.pendingCount(), 0u);
}

TEST_F(NetStunAgentTest, ResponseFromAnotherAddressOrSocketDoesNotCompleteTheRequest) {
    const auto message = request();
    start(message);
    const auto bytes = responseTo(*message, "");
    EXPECT_TRUE(deliver(bytes, kOther));
    auto otherSocket = std::make_shared<RecordingDatagramSocket>(clock, kLocal);
    EXPECT_TRUE(agent.handleMessage(otherSocket, kServer, bytes.data(), bytes.size(), false, {}));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(deliver(bytes, kServer));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, StunAgent::kResponse);
}

TEST_F(NetStunAgentTest, ResponseMatchingNoRequestIsDroppedWithoutALogLine) {
    const auto message = request();
    start(message);
    testing::LogCapture capture("stunagent");
    const auto stray = request();
    EXPECT_TRUE(deliver(responseTo(*stray, "")));
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(agent.pendingCount(), 1u);
}

TEST_F(NetStunAgentTest, ExpiredOwnerIsSentAndRemovedButNeverCalledBack) {
    const auto message = request();
    start(message);
    owner = AsyncHandle();
    runUntil(Duration::milliseconds(100));
    EXPECT_EQ(socket->sent.size(), 2u);
    deliver(responseTo(*message, ""));
    EXPECT_EQ(agent.pendingCount(), 0u);

    start(request());
    owner = AsyncHandle();
    runUntil(Duration::seconds(9));
    EXPECT_EQ(agent.pendingCount(), 0u);
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(NetStunAgentTest, CancelBeforeTheResponseSilencesItAndAfterDoesNothing) {
    const auto first = request();
    TaskHandle firstHandle = start(first);
    firstHandle.cancel();
    EXPECT_EQ(agent.pendingCount(), 0u);
    deliver(responseTo(*first, ""));
    EXPECT_TRUE(outcomes.empty());

    const auto second = request();
    TaskHandle secondHandle = start(second);
    deliver(responseTo(*second, ""));
    ASSERT_EQ(outcomes.size(), 1u);
    secondHandle.cancel();
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(NetStunAgentTest, CallbackMayCancelItselfAndStartAnotherRequest) {
    const auto message = request();
    TaskHandle handle;
    TaskHandle followUp;
    handle = agent.sendRequest(
        owner, message, socket, kServer, kRto, "",
        [&](unsigned result, std::shared_ptr<Message>, const SocketAddress&, const SocketAddress&) {
            outcomes.push_back({result, nullptr, {}, {}, clock->micros});
            handle.cancel();
            followUp = start(request());
        });
    deliver(responseTo(*message, ""));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(agent.pendingCount(), 1u);
    runUntil(Duration::milliseconds(20));
    EXPECT_EQ(socket->sent.size(), 2u);
}

TEST_F(NetStunAgentTest, CallbackOfAFailedRequestMayCancelTheOthers) {
    std::vector<TaskHandle> others;
    agent.sendRequest(
        owner, request(), socket, kServer, Duration::milliseconds(10), "",
        [&](unsigned result, std::shared_ptr<Message>, const SocketAddress&, const SocketAddress&) {
            outcomes.push_back({result, nullptr, {}, {}, clock->micros});
            TaskHandle::cancelAll(others);
        });
    others.push_back(start(request()));
    others.push_back(start(request()));
    runUntil(Duration::seconds(20));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, StunAgent::kFailed);
    EXPECT_EQ(agent.pendingCount(), 0u);
}

TEST_F(NetStunAgentTest, MissingSocketFailsAtStartAndLater) {
    std::shared_ptr<AsyncSocket> gone = std::make_shared<RecordingDatagramSocket>(clock, kLocal);
    std::weak_ptr<AsyncSocket> weak = gone;
    gone.reset();
    EXPECT_THROW(agent.sendRequest(owner, request(), weak.lock(), kServer, kRto, "", {}),
                 std::runtime_error);
    EXPECT_EQ(agent.pendingCount(), 0u);

    start(request());
    socket.reset();
    runUntil(Duration::milliseconds(100));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, StunAgent::kFailed);
}

TEST_F(NetStunAgentTest, OnlyRequestsAreStarted) {
    auto response = std::make_shared<Message>(MessageClass::SuccessResponse, kMethodBinding,
                                              agent.newTransactionId());
    EXPECT_THROW(start(response), std::logic_error);
    EXPECT_EQ(agent.pendingCount(), 0u);
    EXPECT_TRUE(socket->sent.empty());
}

TEST_F(NetStunAgentTest, RequestsGoToTheHandlerAndApplicationDataIsNotStun) {
    struct Received {
        std::vector<std::shared_ptr<Message>> messages;
        void take(const std::shared_ptr<Message>& message, const std::shared_ptr<AsyncSocket>&,
                  const SocketAddress&) {
            messages.push_back(message);
        }
    } received;
    const auto handler = makeDelegate<&Received::take>(&received);

    Message check(MessageClass::Request, kMethodBinding, agent.newTransactionId());
    check.addUsernameAndIntegrity("a:b", "pw");
    const std::vector<uint8_t> unsigned_(check.data(), check.data() + check.size());
    check.addFingerprint();
    const std::vector<uint8_t> signed_(check.data(), check.data() + check.size());
    const std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};

    EXPECT_FALSE(agent.handleMessage(socket, kOther, data.data(), data.size(), false, handler));
    EXPECT_FALSE(
        agent.handleMessage(socket, kOther, unsigned_.data(), unsigned_.size(), true, handler));
    EXPECT_TRUE(
        agent.handleMessage(socket, kOther, unsigned_.data(), unsigned_.size(), false, handler));
    EXPECT_TRUE(agent.handleMessage(socket, kOther, signed_.data(), signed_.size(), true, handler));
    EXPECT_TRUE(agent.handleMessage(socket, kOther, signed_.data(), signed_.size(), true, {}));
    ASSERT_EQ(received.messages.size(), 2u);
    EXPECT_TRUE(received.messages[1]->checkUsernameAndIntegrity("a:b", "pw"));
}

TEST_F(NetStunAgentTest, TransactionIdsComeFromTheRandomSource) {
    const int before = random->fills;
    const TransactionId first = agent.newTransactionId();
    const TransactionId second = agent.newTransactionId();
    EXPECT_EQ(random->fills, before + 2);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace quorvel::stun
