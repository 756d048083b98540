/*
 * Runs ICE sessions over real UDP sockets on loopback and checks gathering, connectivity checks,
 * data transfer and the live check that ends a dead link. The test thread does no session work
 * itself: it hands closures to the reactor thread with runSync and waits for results with
 * waitOnLoop, so sessions, sockets and counters are touched on one thread. A test gathers, waits
 * for Gathered, supplies remote candidates and credentials, starts the checks and waits for the
 * outcome. The other end is either a second session or a scripted peer whose answers the test
 * chooses, sometimes with a stranger sending noise beside it.
 */
#include "p2p/ice/net_session.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/reactor/reactor_timer.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/stun/net_stun_agent.h"
#include "p2p/stun/stun_message.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/stun_test_doubles.h"

namespace quorvel::ice {
namespace {

using namespace std::chrono_literals;
using testing::ReactorThread;
using testing::waitOnLoop;

// Presents the given addresses as the machine's adapters: loopback addresses
// marked as ordinary ones, so sessions gather host candidates on them.
class FixedNetworkInfo : public LocalNetworkInfo {
public:
    explicit FixedNetworkInfo(std::vector<std::string> ips) : ips_(std::move(ips)) {}
    // Appends to the caller's list and names each entry by the list's current size, so two
    // addresses given to an empty list become test0 and test1. With no addresses the list is left
    // as it came, which is how a test gets a session without host candidates.
    void localInterfaces(std::vector<NetworkInterface>& interfaces) override {
        for (const auto& ip : ips_) {
            NetworkInterface entry;
            entry.name = "test" + std::to_string(interfaces.size());
            entry.address = SocketAddress(inet::IPv4, ip, 0);
            entry.up = true;
            interfaces.push_back(entry);
        }
    }
    NetworkInterface interfaceFor(inet::AddressType) override { return {}; }

private:
    std::vector<std::string> ips_;
};

// Answers every lookup with the same addresses, later on the reactor.
class FixedResolver : public NameResolver {
public:
    FixedResolver(std::shared_ptr<Reactor> reactor, std::vector<SocketAddress> answer)
        : reactor_(std::move(reactor)), answer_(std::move(answer)) {}
    void resolve(const AsyncHandle& owner, const StringSection&, const StringSection&,
                 const Callback& callback) override {
        // The callback and the answer are copied into the posted closure, so it does not depend on
        // this resolver still existing when it runs. Posting keeps the callback from running
        // inside resolve(), before the caller has returned. An empty answer is still delivered, as
        // an empty list.
        reactor_->post(owner, [callback, answer = answer_] { callback(answer); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::vector<SocketAddress> answer_;
};

// Gives the receiving session its own Candidate objects, as if they had crossed a signalling
// channel. Passing the original pointers would let two sessions in one process share and change
// the same objects. Type, address, priority and foundation are carried over; localPreference is
// not.
CandidateList copyOf(const CandidateList& candidates) {
    CandidateList copies;
    for (const auto& c : candidates) {
        auto copy = std::make_shared<Candidate>(c->type, c->address);
        copy->priority = c->priority;
        copy->foundation = c->foundation;
        copies.push_back(copy);
    }
    return copies;
}

// Counts and checks numbered datagrams: 4 bytes of sequence number, then the
// number's low byte repeated.
struct DatagramSink {
    // A corrupt datagram returns before `next` moves, so the good one after it also counts as out
    // of order. A single loss counts once: after 0, 1, 3 the sink expects 4 and is in step again.
    // A swap counts more: 0, 2, 1, 3 gives three, because 2, 1 and 3 each differ from the number
    // expected at that moment.
    void take(const void* data, size_t length) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint32_t sequence = 0;
        if (length < 4) {
            ++corrupt;
            return;
        }
        std::memcpy(&sequence, bytes, 4);
        for (size_t i = 4; i < length; ++i) {
            if (bytes[i] != static_cast<uint8_t>(sequence)) {
                ++corrupt;
                return;
            }
        }
        if (sequence != next) {
            ++outOfOrder;
        }
        next = sequence + 1;
        ++received;
    }
    size_t received = 0;
    size_t corrupt = 0;
    size_t outOfOrder = 0;
    uint32_t next = 0;
};

// `size` must be at least 4, since the sequence number is copied over the first four bytes
// whatever the size. The number is in host byte order, which DatagramSink reads back the same way.
// Sequence 300 fills the rest with 44, its low byte.
std::vector<uint8_t> numberedDatagram(uint32_t sequence, size_t size) {
    std::vector<uint8_t> bytes(size, static_cast<uint8_t>(sequence));
    std::memcpy(bytes.data(), &sequence, 4);
    return bytes;
}

// A STUN peer on a real UDP socket: answers checks signed with its password, and
// answers the nominating one (USE-CANDIDATE) or every request as the test says.
class ScriptedStunPeer {
public:
    enum class Answer { Success, Error, Nothing };

    // Port 0 lets the system pick a free port, which address() then reports. Receiving starts
    // here, so the peer can answer as soon as it is built. The receive delegate holds a plain
    // pointer to this object, so the tests create and destroy peers on the reactor thread, where
    // no callback can be running at the same time.
    ScriptedStunPeer(const std::shared_ptr<AsioSocketFactory>& factory, std::string password)
        : password_(std::move(password)),
          socket_(factory->createSocket(inet::IPv4, inet::Datagram, 17)) {
        socket_->bind(SocketAddress(inet::IPv4, "127.0.0.1", 0));
        receive();
    }

    SocketAddress address() { return socket_->localAddress(); }

    // Answers every request from a second socket instead of the one it came to.
    void answerFromAnotherSocket(const std::shared_ptr<AsioSocketFactory>& factory) {
        // This socket only sends. Requests still arrive at the first socket, so the answer carries
        // the right transaction ID but a source address the requester never wrote to.
        replySocket_ = factory->createSocket(inet::IPv4, inet::Datagram, 17);
        replySocket_->bind(SocketAddress(inet::IPv4, "127.0.0.1", 0));
    }

    // Both settings are read again for every request, so a test can change them in the middle of a
    // session, for example to silence the peer once the link is connected.
    Answer toNomination = Answer::Success;
    Answer toOthers = Answer::Success;
    // The address success responses report; empty: the request's source.
    SocketAddress mapped;
    int requests = 0;
    int nominations = 0;

private:
    void receive() {
        const MutableBuffer region{buffer_, sizeof(buffer_)};
        socket_->receiveFrom(&region, 1, makeDelegate<&ScriptedStunPeer::onReceive>(this));
    }

    void onReceive(const SocketAddress& from, size_t bytes, int error) {
        if (error == 0 && bytes > 0) {
            answer(stun::Message(buffer_, bytes), from);
        }
        // One receive is outstanding at a time, and it is started again only after the answer is
        // built, because the next datagram lands in the same buffer. It is also restarted after an
        // error or an empty datagram; otherwise the peer would go deaf.
        receive();
    }

    void answer(const stun::Message& request, const SocketAddress& from) {
        if (request.messageClass() != stun::MessageClass::Request) {
            return;
        }
        // Requests are counted before the choice to stay silent, so `requests` and `nominations`
        // include unanswered ones and retransmissions. The request's own signature is not checked:
        // the peer answers whoever asks.
        ++requests;
        const bool nominating = request.hasAttribute(stun::attr::kUseCandidate);
        nominations += nominating ? 1 : 0;
        const Answer kind = nominating ? toNomination : toOthers;
        if (kind == Answer::Nothing) {
            return;
        }
        stun::Message response(kind == Answer::Success ? stun::MessageClass::SuccessResponse
                                                       : stun::MessageClass::ErrorResponse,
                               request.method(), request.transactionId());
        if (kind == Answer::Success) {
            response.addXorMappedAddress(mapped.isValid() ? mapped : from);
        } else {
            response.addErrorCode(487, "Role Conflict");
        }
        // The order of these two attributes matters: the fingerprint covers everything before it
        // and has to be the last attribute, so the signature must already be in place. A peer
        // without a password sends unsigned answers, as a plain STUN server does.
        if (!password_.empty()) {
            response.addMessageIntegrity(password_);
        }
        response.addFingerprint();
        const ConstBuffer out{response.data(), response.size()};
        (replySocket_ ? replySocket_ : socket_)->sendTo(from, &out, 1);
    }

    std::string password_;
    std::shared_ptr<AsyncSocket> socket_;
    std::shared_ptr<AsyncSocket> replySocket_;
    uint8_t buffer_[2048];
};

// Someone who is not the peer: sends `target` a STUN request every `interval`,
// alternately unsigned and signed with a password we do not hold, and counts the
// answers it gets.
class StunStranger {
public:
    StunStranger(const std::shared_ptr<AsioSocketFactory>& factory,
                 const std::shared_ptr<Reactor>& reactor, SocketAddress target, Duration interval)
        : socket_(factory->createSocket(inet::IPv4, inet::Datagram, 17)),
          target_(std::move(target)),
          timer_(reactor) {
        socket_->bind(SocketAddress(inet::IPv4, "127.0.0.1", 0));
        receive();
        timer_.start(interval, [this] { sendJunk(); }, true);
    }

    int sent = 0;
    int answers = 0;

private:
    void sendJunk() {
        uint8_t id[stun::TransactionId::kSize] = {};
        // The running count becomes the start of the transaction ID, so successive requests are
        // separate transactions and cannot pass for retransmissions of one another. The parity of
        // the same count picks the kind: 0, 2, 4 go out unsigned, 1, 3, 5 signed.
        std::memcpy(id, &sent, sizeof(sent));
        stun::Message junk(stun::MessageClass::Request, stun::kMethodBinding,
                           stun::TransactionId(id, sizeof(id)));
        if (sent % 2 == 1) {
            junk.addUsernameAndIntegrity("someone:else", "a-password-nobody-gave-us");
        }
        junk.addFingerprint();
        const ConstBuffer out{junk.data(), junk.size()};
        socket_->sendTo(target_, &out, 1);
        ++sent;
    }
    void receive() {
        const MutableBuffer region{buffer_, sizeof(buffer_)};
        socket_->receiveFrom(&region, 1, makeDelegate<&StunStranger::onReceive>(this));
    }
    void onReceive(const SocketAddress&, size_t bytes, int error) {
        // Any non-empty datagram counts as an answer; its content is not parsed. That is enough
        // because the socket sends only to `target_` and no test gives out its address.
        answers += error == 0 && bytes > 0 ? 1 : 0;
        receive();
    }

    std::shared_ptr<AsyncSocket> socket_;
    SocketAddress target_;
    // Declared after the socket and the target, so it is destroyed before them and no tick can
    // send through a socket that is gone.
    ReactorTimer timer_;
    uint8_t buffer_[2048];
};

class NetSessionTest : public ::testing::Test {
protected:
    NetSessionTest() {
        loop.runSync([this] {
            const auto& reactor = loop.reactor();
            factory = std::make_shared<AsioSocketFactory>(reactor);
            random = std::make_shared<PseudoRandomSource>();
            agent = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            makeManager({"127.0.0.1"}, {});
        });
    }
    ~NetSessionTest() override {
        // Sessions go first, then the manager that made them, then the STUN agent they use, all on
        // the reactor thread where their callbacks run. The loop is drained after that, so work
        // queued by the teardown itself is covered too.
        loop.runSync([this] {
            a.reset();
            b.reset();
            manager.reset();
            agent.reset();
        });
        testing::drainLoop(loop);
    }

    // Replaces the current manager, so only sessions created afterwards see the new adapters and
    // server. The host name is a placeholder: FixedResolver ignores it and no real lookup takes
    // place.
    void makeManager(std::vector<std::string> ips, std::vector<SocketAddress> stunServer) {
        manager = std::make_shared<IceSessionManager>(
            loop.reactor(), factory, agent, std::make_shared<FixedNetworkInfo>(std::move(ips)),
            std::make_shared<FixedResolver>(loop.reactor(), std::move(stunServer)), random,
            "stun.test");
    }

    std::shared_ptr<NetSession> make(bool controlling) {
        // The cast is unchecked and relies on the manager creating NetSession objects. The tests
        // need the concrete type for calls such as setLiveCheckIdle and checkRto.
        return std::static_pointer_cast<NetSession>(manager->createSession(controlling));
    }

    // Compares for equality, so a session that has already moved past the wanted state does not
    // match: waiting for Gathered after startChecks() would run into the timeout. A caller that
    // expects a slow failure passes a longer limit than the default.
    bool waitForState(const std::shared_ptr<NetSession>& session, SessionState state,
                      std::chrono::milliseconds timeout = 5s) {
        return waitOnLoop(
            loop, [&] { return session->state() == static_cast<int>(state); }, timeout);
    }

    // Gathers both, exchanges what signalling would carry and runs the checks.
    void connectPair() {
        loop.runSync([this] {
            a = make(true);
            b = make(false);
            a->startGathering();
            b->startGathering();
        });
        ASSERT_TRUE(waitForState(a, SessionState::Gathered));
        ASSERT_TRUE(waitForState(b, SessionState::Gathered));
        // The exchange waits until both sides are Gathered, because copyOf takes a snapshot and
        // candidates found later would be missing from it. Each side gets the other's credentials
        // before its own checks start, since checks are signed with them.
        loop.runSync([this] {
            a->setRemoteCredentials(b->localUfrag(), b->localPassword());
            a->setRemoteCandidates(copyOf(b->localCandidates()));
            b->setRemoteCredentials(a->localUfrag(), a->localPassword());
            b->setRemoteCandidates(copyOf(a->localCandidates()));
            b->startChecks();
            a->startChecks();
        });
        ASSERT_TRUE(waitForState(a, SessionState::Connected));
        ASSERT_TRUE(waitForState(b, SessionState::Connected));
    }

    // A controlling session `a` gathered and checking against a scripted peer.
    void startChecksWith(ScriptedStunPeer& peer, Duration deadline = Duration()) {
        // The peer must have been built with kPeerPassword, or its answers will not verify. The
        // deadline is set before gathering starts, so it is in place when the checks begin. The
        // helper returns with the checks under way; the caller waits for the outcome.
        loop.runSync([&] {
            a = make(true);
            a->setConnectivityTimeout(deadline);
            a->startGathering();
        });
        ASSERT_TRUE(waitForState(a, SessionState::Gathered));
        loop.runSync([&] {
            auto remote = std::make_shared<Candidate>(CandidateType::Host, peer.address());
            remote->priority = candidatePriority(CandidateType::Host, 0xFFFF);
            remote->foundation = "peer";
            a->setRemoteCandidates({remote});
            a->setRemoteCredentials("peer", kPeerPassword);
            a->startChecks();
        });
    }

    static constexpr const char* kPeerPassword = "peer-password-0123456789";
    // Declared first, so it is built before the objects that use its reactor and destroyed after
    // them.
    ReactorThread loop;
    std::shared_ptr<AsioSocketFactory> factory;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<stun::NetStunAgent> agent;
    std::shared_ptr<IceSessionManager> manager;
    std::shared_ptr<NetSession> a;
    std::shared_ptr<NetSession> b;
};

TEST_F(NetSessionTest, TwoSessionsNominateAPairAndCarryTenThousandDatagramsEachWay) {
    connectPair();
    DatagramSink atA, atB;
    loop.runSync([&] {
        EXPECT_EQ(a->remoteAddress(), b->localAddress());
        EXPECT_EQ(b->remoteAddress(), a->localAddress());
        a->setReceiveHandler(makeDelegate<&DatagramSink::take>(&atA));
        b->setReceiveHandler(makeDelegate<&DatagramSink::take>(&atB));
    });
    constexpr uint32_t kCount = 10000;
    constexpr uint32_t kBurst = 50;
    // Each round waits for its 50 datagrams in both directions before the next one starts, because
    // UDP drops what overflows a socket buffer. The wait asks for an exact count: a lost or
    // corrupt datagram leaves it short and a duplicate carries it past, so either shows up as a
    // timeout.
    for (uint32_t sent = 0; sent < kCount; sent += kBurst) {
        loop.runSync([&] {
            for (uint32_t i = sent; i < sent + kBurst; ++i) {
                // Sizes run from 16 to 1215 bytes and then start over: datagram 1199 has 1215
                // bytes, datagram 1200 has 16. The largest still fits one ordinary Ethernet frame.
                const auto bytes = numberedDatagram(i, 16 + i % 1200);
                a->send(bytes.data(), bytes.size());
                b->send(bytes.data(), bytes.size());
            }
        });
        ASSERT_TRUE(waitOnLoop(
            loop, [&] { return atA.received == sent + kBurst && atB.received == sent + kBurst; }))
            << "at " << sent << ": " << atA.received << " / " << atB.received;
    }
    loop.runSync([&] {
        EXPECT_EQ(atA.corrupt + atB.corrupt, 0u);
        EXPECT_EQ(atA.outOfOrder + atB.outOfOrder, 0u);
        EXPECT_EQ(a->state(), static_cast<int>(SessionState::Connected));
    });
}

TEST_F(NetSessionTest, IdleLinkStaysUpThroughLiveChecksAndGoesDownWhenThePeerVanishes) {
    connectPair();
    int stateCalls = 0;
    loop.runSync([&] {
        // The state handler is installed only after the link is connected, so the count starts at
        // zero and the single call expected at the end is the one for Failed.
        a->setLiveCheckIdle(Duration::milliseconds(200));
        a->setStateHandler([&] { ++stateCalls; });
    });
    // Several live checks go out in this time; each must be answered.
    EXPECT_FALSE(waitOnLoop(
        loop, [&] { return a->state() != static_cast<int>(SessionState::Connected); }, 3s));
    // 79 times 100 ms is 7.9 s; with the idle time and up to a second until the next pass that
    // makes about 9.1 s, well inside the 15 s allowed.
    loop.runSync([&] { b.reset(); });
    // Idle time, then one live check's retransmissions: 79 RTOs of 100 ms.
    EXPECT_TRUE(waitForState(a, SessionState::Failed, 15s));
    loop.runSync([&] { EXPECT_EQ(stateCalls, 1); });
}

TEST_F(NetSessionTest, CredentialsTooLongForTheirAttributesAreRefusedWhenSet) {
    loop.runSync([&] {
        a = make(true);
        // These are the first lengths past the limits; 64 and 504 below are the last accepted. A
        // check's user name joins both fragments with a colon, and the local one has 8 characters,
        // so 504 + 1 + 8 gives 513 bytes and 505 gives 514.
        EXPECT_THROW(a->setRemoteCredentials("ufrag", std::string(65, 'p')), std::invalid_argument);
        EXPECT_THROW(a->setRemoteCredentials(std::string(505, 'u'), "password"),
                     std::invalid_argument);
        EXPECT_NO_THROW(a->setRemoteCredentials(std::string(504, 'u'), std::string(64, 'p')));
    });
}

TEST_F(NetSessionTest, ConstructionDrawsTieBreakerUfragAndPasswordInOrder) {
    loop.runSync([&] {
        auto counting = std::make_shared<testing::CountingRandomSource>();
        NetSession session(
            loop.reactor(), agent, factory,
            std::make_shared<FixedNetworkInfo>(std::vector<std::string>{}), nullptr,
            std::make_shared<FixedResolver>(loop.reactor(), std::vector<SocketAddress>{}), counting,
            "stun.test", true);
        // The 34 draws are 2 for the tie-breaker, 8 for the user fragment and 24 for the password.
        // The source counts up from 1, so the first draw becomes the tie-breaker's high half and
        // the second its low half.
        EXPECT_EQ(counting->counter, 34u);
        EXPECT_EQ(session.tieBreaker(), (uint64_t{1} << 32) | 2);
        // Draws 3..10 and 11..34, each taken modulo 64 into the alphabet.
        EXPECT_EQ(session.localUfrag(), "defghijk");
        // The results also fix the alphabet's order: draw 3 gives d, so a is 0, and draw 26 gives
        // A right after z at 25. An extra or reordered draw in the constructor would shift these
        // strings.
        EXPECT_EQ(session.localPassword(), "lmnopqrstuvwxyzABCDEFGHI");
        EXPECT_THROW(session.startChecks(), std::logic_error);
    });
}

TEST_F(NetSessionTest, UnusableInterfaceCostsItsCandidateNotTheSession) {
    log::setLogLevel("icesession", log::Info);
    testing::LogCapture capture("icesession");
    loop.runSync([&] {
        // 192.0.2.1 is on no interface here: binding to it fails.
        makeManager({"192.0.2.1", "127.0.0.1"}, {});
        a = make(true);
        a->startGathering();
        // The first call has already left the New state, so a second one is refused even though
        // gathering has not finished.
        EXPECT_THROW(a->startGathering(), std::logic_error);
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    log::resetLogLevels();
    loop.runSync([&] {
        ASSERT_EQ(a->localCandidates().size(), 1u);
        EXPECT_EQ(a->localCandidates()[0]->address.addressString(), "127.0.0.1");
        // The working address was second in the list yet has the highest preference, so an adapter
        // that could not be opened does not use up a preference value.
        EXPECT_EQ(a->localCandidates()[0]->localPreference, 0xFFFFu);
    });
    bool logged = false;
    for (const auto& text : capture.texts()) {
        logged = logged || text.find("Cannot open a host candidate on 192.0.2.1") == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(NetSessionTest, NoCandidatesMeansFailedChecks) {
    int stateCalls = 0;
    loop.runSync([&] {
        makeManager({}, {});
        a = make(true);
        a->setStateHandler([&] { ++stateCalls; });
        a->startGathering();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    loop.runSync([&] {
        EXPECT_EQ(stateCalls, 1);
        a->setRemoteCredentials("abcd", "0123456789012345678901");
        // With no pair to check, the session is Failed by the time startChecks() returns. The
        // handler's second call is waited for separately, since it may come later than the state
        // change.
        a->startChecks();
        EXPECT_EQ(a->state(), static_cast<int>(SessionState::Failed));
    });
    EXPECT_TRUE(waitOnLoop(loop, [&] { return stateCalls == 2; }));
}

TEST_F(NetSessionTest, CheckTimeoutGrowsWithThePairCountFromItsBound) {
    // Both values fit 20 ms per pair with a floor of 100 ms: 3 pairs would give 60 ms and are
    // raised to 100, while 20 pairs give 400.
    for (const auto& [pairs, rtoMs] : {std::pair{3, 100}, std::pair{20, 400}}) {
        // The count is copied by an init-capture because, before C++20, a lambda cannot capture a
        // structured binding directly. One local candidate against `count` remote ones gives
        // `count` pairs. The remote side is set while gathering is still running, which the
        // session has to accept.
        loop.runSync([&, count = pairs] {
            a = make(true);
            a->startGathering();
            CandidateList remote;
            for (int i = 0; i < count; ++i) {
                auto candidate = std::make_shared<Candidate>(
                    CandidateType::Host, SocketAddress(inet::IPv4, "127.0.0.1", 9 + i));
                candidate->priority = candidatePriority(CandidateType::Host, 0xFFFF);
                candidate->foundation = "f" + std::to_string(i);
                remote.push_back(candidate);
            }
            a->setRemoteCandidates(remote);
            a->setRemoteCredentials("peer", "peer-password-0123456789");
        });
        ASSERT_TRUE(waitForState(a, SessionState::Gathered));
        loop.runSync([&, expected = rtoMs] {
            a->startChecks();
            ASSERT_NE(a->checkList(), nullptr);
            EXPECT_EQ(a->checkRto(), Duration::milliseconds(expected));
            EXPECT_EQ(a->state(), static_cast<int>(SessionState::Checking));
            // The first check leaves at once; the others wait for ticks.
            size_t inProgress = 0;
            // This runs in the same reactor task as startChecks(), so no timer tick can come
            // between and start a second check.
            for (const auto& pair : a->checkList()->pairs()) {
                inProgress += pair->state == PairState::InProgress ? 1 : 0;
            }
            EXPECT_EQ(inProgress, 1u);
            a.reset();
        });
    }
}

TEST_F(NetSessionTest, ErrorResponseToTheNominatingCheckFailsTheSession) {
    const std::string peerPassword = "peer-password-0123456789";
    std::unique_ptr<ScriptedStunPeer> peer;
    int stateCalls = 0;
    loop.runSync([&] {
        peer = std::make_unique<ScriptedStunPeer>(factory, peerPassword);
        peer->toNomination = ScriptedStunPeer::Answer::Error;
        a = make(true);
        // The handler goes in before gathering so that it also sees Gathered; startChecksWith
        // would be too late for that, so the steps are written out here.
        a->setStateHandler([&] { ++stateCalls; });
        a->startGathering();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    loop.runSync([&] {
        auto remote = std::make_shared<Candidate>(CandidateType::Host, peer->address());
        remote->priority = candidatePriority(CandidateType::Host, 0xFFFF);
        remote->foundation = "peer";
        a->setRemoteCandidates({remote});
        a->setRemoteCredentials("peer", peerPassword);
        a->startChecks();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Failed));
    loop.runSync([&] {
        // An error response ends the transaction at once, so there is no retransmission and no
        // second attempt. The ordinary check before it succeeded, yet both addresses stay empty
        // because no pair was nominated.
        EXPECT_EQ(peer->nominations, 1);
        EXPECT_EQ(stateCalls, 2);  // Gathered, then Failed
        EXPECT_FALSE(a->remoteAddress().isValid());
        EXPECT_FALSE(a->localAddress().isValid());
        peer.reset();
    });
}

TEST_F(NetSessionTest, AnswersUnsignedOrSignedWithAnotherPasswordDoNotValidateAPair) {
    std::unique_ptr<ScriptedStunPeer> peer;
    loop.runSync([&] {
        peer = std::make_unique<ScriptedStunPeer>(factory, "not-the-password-we-hold");
        a = make(true);
        // The deadline ends the test early but leaves room for retransmissions. With the 100 ms
        // timeout of a single pair and doubling gaps, requests leave at 0, 100 and 300 ms, and the
        // next would be due at 700.
        a->setConnectivityTimeout(Duration::milliseconds(600));
        a->startGathering();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    loop.runSync([&] {
        auto remote = std::make_shared<Candidate>(CandidateType::Host, peer->address());
        a->setRemoteCandidates({remote});
        a->setRemoteCredentials("peer", "peer-password-0123456789");
        a->startChecks();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Failed));
    loop.runSync([&] {
        EXPECT_GE(peer->requests, 2);  // retransmitted: the forged answers were ignored
        EXPECT_EQ(peer->nominations, 0);
        peer.reset();
    });
}

TEST_F(NetSessionTest, ServerReflexiveCandidateOnlyFromASuccessOfTheServerItself) {
    struct Case {
        const char* name;
        ScriptedStunPeer::Answer answer;
        bool fromAnotherSocket;
        size_t candidates;
    };
    const Case cases[] = {
        {"success", ScriptedStunPeer::Answer::Success, false, 2},
        {"error response", ScriptedStunPeer::Answer::Error, false, 1},
        {"answer from another address", ScriptedStunPeer::Answer::Success, true, 1},
    };
    // An address no local socket has, so when it appears among the candidates it can only have
    // come from the server's response.
    const SocketAddress mapped(inet::IPv4, "203.0.113.5", 4000);
    for (const Case& c : cases) {
        std::unique_ptr<ScriptedStunPeer> server;
        loop.runSync([&] {
            server = std::make_unique<ScriptedStunPeer>(factory, "");
            server->toOthers = c.answer;
            server->mapped = mapped;
            if (c.fromAnotherSocket) {
                server->answerFromAnotherSocket(factory);
            }
            // Each case has a new server on a new port, so the manager is rebuilt with a resolver
            // that returns that address.
            makeManager({"127.0.0.1"}, {server->address()});
            a = make(true);
            a->startGathering();
        });
        // An answer that does not count leaves the request to time out (79 RTOs of 20 ms).
        ASSERT_TRUE(waitForState(a, SessionState::Gathered)) << c.name;
        loop.runSync([&] {
            ASSERT_EQ(a->localCandidates().size(), c.candidates) << c.name;
            if (c.candidates == 2) {
                EXPECT_EQ(a->localCandidates()[1]->type, CandidateType::ServerReflexive);
                EXPECT_EQ(a->localCandidates()[1]->address, mapped);
                EXPECT_EQ(a->localCandidates()[1]->priority,
                          candidatePriority(CandidateType::ServerReflexive, 0xFFFF));
            }
            a.reset();
            server.reset();
        });
    }
}

// Faults under which a connected link must go down at the live check, because
// what still arrives is not the peer's.
TEST_F(NetSessionTest, LinkGoesDownWhenOnlyAStrangerOrAMovedMappingAnswers) {
    struct Case {
        const char* name;
        bool peerGone;
        bool strangerSendsJunk;
        SocketAddress mappedAfterConnect;
    };
    const Case cases[] = {
        // With the peer gone, junk STUN (a 400 and a 401 to answer) every 100 ms.
        {"stranger's junk after the peer is gone", true, true, {}},
        // Our NAT moved the mapping: the peer's answers show the new one, while its
        // data goes to the old one.
        {"answers show a new mapping", false, false,
         SocketAddress(inet::IPv4, "203.0.113.7", 40001)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ScriptedStunPeer> peer;
        std::unique_ptr<StunStranger> stranger;
        int stateCalls = 0;
        loop.runSync([&] { peer = std::make_unique<ScriptedStunPeer>(factory, kPeerPassword); });
        startChecksWith(*peer);
        ASSERT_TRUE(waitForState(a, SessionState::Connected)) << c.name;
        loop.runSync([&] {
            a->setStateHandler([&] { ++stateCalls; });
            a->setLiveCheckIdle(Duration::milliseconds(200));
            if (c.peerGone) {
                // Live checks do not nominate, so silencing the other requests is enough to make
                // the peer look gone. Its socket stays open, so the session sees plain silence and
                // no port-unreachable error.
                peer->toOthers = ScriptedStunPeer::Answer::Nothing;
            }
            // Changed only after the link is up, so the first checks still saw the true source
            // address and could nominate the pair.
            peer->mapped = c.mappedAfterConnect;
            if (c.strangerSendsJunk) {
                stranger = std::make_unique<StunStranger>(factory, loop.reactor(),
                                                          a->localAddress(),
                                                          Duration::milliseconds(100));
            }
        });
        // The idle time, the next 1 s pass, then one live check's 79 RTOs of 100 ms.
        EXPECT_TRUE(waitForState(a, SessionState::Failed, 12s)) << c.name;
        loop.runSync([&] {
            EXPECT_EQ(stateCalls, 1) << c.name;
            if (stranger) {
                // Shows that the junk reached the session and was processed; without this, the
                // link could have gone down simply because nothing arrived.
                EXPECT_GT(stranger->answers, 0) << c.name << ": the junk was answered";
            }
            stranger.reset();
            a.reset();
            peer.reset();
        });
    }
}

TEST_F(NetSessionTest, StunFloodFromAStrangerNeitherHoldsBackChecksNorGetsEveryAnswer) {
    std::unique_ptr<ScriptedStunPeer> peer;
    std::unique_ptr<StunStranger> stranger;
    loop.runSync([&] {
        peer = std::make_unique<ScriptedStunPeer>(factory, kPeerPassword);
        a = make(true);
        a->startGathering();
    });
    ASSERT_TRUE(waitForState(a, SessionState::Gathered));
    // Taken before the stranger exists, so the measured time is a little longer than the flood and
    // the limit computed from it is never too tight.
    const auto started = std::chrono::steady_clock::now();
    loop.runSync([&] {
        // A request every 5 ms, from before the first check.
        stranger = std::make_unique<StunStranger>(factory, loop.reactor(),
                                                  a->localCandidates()[0]->address,
                                                  Duration::milliseconds(5));
        auto remote = std::make_shared<Candidate>(CandidateType::Host, peer->address());
        remote->priority = candidatePriority(CandidateType::Host, 0xFFFF);
        remote->foundation = "peer";
        a->setRemoteCandidates({remote});
        a->setRemoteCredentials("peer", kPeerPassword);
        a->startChecks();
    });
    // Undisturbed this takes two checks 20 ms apart.
    EXPECT_TRUE(waitForState(a, SessionState::Connected, 3s));
    // At one request every 5 ms this takes about half a second, long enough for the refill by
    // interval to matter as well as the initial burst.
    ASSERT_TRUE(waitOnLoop(loop, [&] { return stranger->sent >= 100; }));
    loop.runSync([&] {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The burst, then one answer per interval.
        EXPECT_LE(stranger->answers,
                  NetSession::kUnauthenticatedAnswerBurst + 1 +
                      static_cast<int>(seconds * 1e6 /
                                       NetSession::kUnauthenticatedAnswerInterval
                                           .totalMicroseconds()))
            << "of " << stranger->sent << " in " << seconds << " s";
        // The limit must thin the answers out, not stop them altogether.
        EXPECT_GT(stranger->answers, 0);
        stranger.reset();
        a.reset();
        peer.reset();
    });
}

TEST_F(NetSessionTest, ChecksDeadlineFailsASessionWhosePeerNeverAnswersTheNomination) {
    std::unique_ptr<ScriptedStunPeer> peer;
    int stateCalls = 0;
    testing::LogCapture capture("icesession");
    log::setLogLevel("icesession", log::Info);
    loop.runSync([&] {
        peer = std::make_unique<ScriptedStunPeer>(factory, kPeerPassword);
        // Ordinary checks still succeed, so the session gets a valid pair and only the nomination
        // stays open. The 3 s wait below is shorter than 7.9 s, so only the 600 ms deadline can
        // end the session in time.
        peer->toNomination = ScriptedStunPeer::Answer::Nothing;
    });
    startChecksWith(*peer, Duration::milliseconds(600));
    loop.runSync([&] { a->setStateHandler([&] { ++stateCalls; }); });
    // Without the deadline the nominating check alone retransmits for 7.9 s.
    EXPECT_TRUE(waitForState(a, SessionState::Failed, 3s));
    log::resetLogLevels();
    loop.runSync([&] {
        EXPECT_GE(peer->nominations, 1);
        EXPECT_EQ(stateCalls, 1);
        EXPECT_FALSE(a->remoteAddress().isValid());
        a.reset();
        peer.reset();
    });
    EXPECT_TRUE(capture.contains("Connectivity check timed out before a pair was nominated"));
}

}  // namespace
}  // namespace quorvel::ice
