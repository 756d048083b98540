/*
 * Drives HttpIceConnectClient through a whole attempt against hand-scripted doubles, with a
 * ReactorThread supplying the loop. A test calls gathered() to get the description posted, then
 * reply() to play the device's answer, then moves the shared session to Connected or Failed and
 * reads the recorded codes and link. The client belongs to the reactor thread, so it is created,
 * called and destroyed inside runSync, and tests wait on the loop for what arrives later. Two
 * further tests cover the masking of credentials in logged descriptions and the dummy client.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/ice/dummy_ice_connect_client.h"
#include "cloud/ice/http_ice_connect_client.h"
#include "cloud/ice/masked_session_description.h"
#include "cloud/service/cloud_error.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/log/logger.h"
#include "http/client/net_error.h"
#include "p2p/ice/session.h"
#include "p2p/ice/session_factory.h"
#include "p2p/sctp/peer_to_peer_link_factory.h"
#include "p2p/stun/default_data_obfuscator_factory.h"
#include "tests/support/cloud_connection_doubles.h"
#include "tests/support/fake_web_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeWebService;
using testing::ReactorThread;
using testing::waitOnLoop;

constexpr const char* kLocalPassword = "enginepassword0123456789";
constexpr const char* kDevicePassword = "devicepassword0123456789";
const std::string kDeviceReply =
    "candidate=ZGV2 1 UDP 2130706431 127.0.0.1 40000 typ host\n"
    "userfrag=devfrag1\npassword=devicepassword0123456789\n";

// A session the test moves through its states by hand.
class ScriptedSession : public ice::Session {
public:
    // Stores an empty handler as well, which is how tests see that the client has let go of the
    // session.
    void setStateHandler(std::function<void()> handler) override { stateHandler = handler; }
    void send(const void*, size_t) override {}
    void setReceiveHandler(const ReceiveHandler&) override {}
    int state() override { return static_cast<int>(current); }
    SocketAddress localAddress() override { return {}; }
    SocketAddress remoteAddress() override { return {}; }
    void setGatheringCompletionDelay(const Duration& delay) override { gatheringDelay = delay; }
    void setConnectivityTimeout(const Duration&) override {}
    // Changes the state without calling the handler, so the client hears nothing until the test
    // calls moveTo().
    void startGathering() override { current = ice::SessionState::Gathering; }
    std::vector<std::shared_ptr<ice::Candidate>>& localCandidates() override { return local; }
    void setRemoteCandidates(const std::vector<std::shared_ptr<ice::Candidate>>& given) override {
        remote = given;
    }
    std::string localUfrag() override { return "enginefrag"; }
    std::string localPassword() override { return kLocalPassword; }
    void setRemoteCredentials(const std::string& ufrag, const std::string& password) override {
        remoteUfrag = ufrag;
        remotePassword = password;
    }
    void setObfuscator(std::shared_ptr<DataObfuscator> given) override { obfuscator = given; }
    // Tests wait for this state as the sign that the device's reply was parsed and applied.
    void startChecks() override { current = ice::SessionState::Checking; }
    void setAcceptAnySource(bool) override {}

    // The state is set before the handler runs because the handler takes no argument and has to
    // read state(). With no handler only the state changes, so tests may still call this after the
    // client is finished or destroyed.
    void moveTo(ice::SessionState state) {
        current = state;
        if (stateHandler) {
            stateHandler();
        }
    }

    ice::SessionState current = ice::SessionState::New;
    std::function<void()> stateHandler;
    Duration gatheringDelay;
    std::vector<std::shared_ptr<ice::Candidate>> local;
    std::vector<std::shared_ptr<ice::Candidate>> remote;
    std::string remoteUfrag;
    std::string remotePassword;
    std::shared_ptr<DataObfuscator> obfuscator;
};

class OneSessionFactory : public ice::SessionFactory {
public:
    // Hands out whatever `session` holds at the time, so two clients would share one session
    // unless the test replaces it in between.
    std::shared_ptr<ice::Session> createSession(bool isControlling) override {
        controlling = isControlling;
        return session;
    }
    void setCandidateEvaluator(std::shared_ptr<ice::CandidateEvaluator>) override {}

    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    bool controlling = false;
};

class RecordingLinkFactory : public PeerToPeerLinkFactory {
public:
    std::shared_ptr<PeerToPeerLink> createLink(
        std::shared_ptr<ice::IceDataChannel> session) override {
        // Stays null until a link is asked for, which lets the failure tests prove that none was
        // made.
        linked = session;
        return link;
    }
    std::shared_ptr<ice::IceDataChannel> linked;
    std::shared_ptr<PeerToPeerLink> link = std::make_shared<testing::ScriptedLink>();
};

// Obfuscation offered and made as the device's reply asks, pad32 included.
class BothTypesFactory : public DataObfuscatorFactory {
public:
    void supportedTypes(std::vector<int>& types) override { types = {obfuscation::kPad32}; }
    std::shared_ptr<DataObfuscator> create(int type) override {
        made.push_back(type);
        return nullptr;
    }
    std::vector<int> made;
};

// A response whose end the test reports, so the client's body reader sees it.
class EndingResponse : public FakeResponse {
public:
    explicit EndingResponse(uint32_t status) : FakeResponse(status, false) {}
    // Keeps the handler so that reply() decides when the body ends and with which code.
    void setCompletionHandler(const Delegate<void(unsigned)>& handler) override { onEnd = handler; }
    Delegate<void(unsigned)> onEnd;
};

// A request the test can answer with an EndingResponse.
class AnswerableRequest : public FakeRequest {
public:
    using FakeRequest::FakeRequest;
    // Keeps a copy for the test to call and still passes the handler on, so the base class's own
    // handling goes on working.
    void setResponseHandler(
        const Delegate<void(const std::shared_ptr<WebClientResponse>&)>& handler) override {
        onResponse = handler;
        FakeRequest::setResponseHandler(handler);
    }
    Delegate<void(const std::shared_ptr<WebClientResponse>&)> onResponse;
};

class AnswerableService : public FakeWebService {
public:
    AnswerableService() : FakeWebService("relay.example") {}
    // Puts an AnswerableRequest in `requests` each time; the cast in last() depends on that.
    std::shared_ptr<WebClientRequest> createRequest(StringSection method,
                                                    StringSection relativeUrl) override {
        auto request = std::make_shared<AnswerableRequest>(method.str(), relativeUrl.str());
        requests.push_back(request);
        return request;
    }
    // Needs at least one request, so call it after gathered(). The static_cast holds because
    // createRequest() makes no other type.
    AnswerableRequest& last() { return static_cast<AnswerableRequest&>(*requests.back()); }
};

// Holds one client and the doubles it was built with. The doubles are shared pointers kept by the
// fixture, so a test can still inspect them after the client is gone.
class IceConnectClientTest : public ::testing::Test {
protected:
    IceConnectClientTest() {
        // The tests search the log for exact messages, so the component logs at its most detailed
        // level here; the destructor restores the levels for later tests.
        log::setLogLevel("iceconnect", log::Spam);
        loop.runSync([&] {
            client = std::make_shared<HttpIceConnectClient>(loop.reactor(), pool, sessions, links,
                                                            obfuscators, service);
        });
    }
    ~IceConnectClientTest() override {
        // Runs before the members are destroyed, while the loop still works, so the client dies on
        // its own thread.
        loop.runSync([&] { client.reset(); });
        log::resetLogLevels();
    }

    void onComplete(unsigned code, const std::shared_ptr<PeerToPeerLink>& link) {
        codes.push_back(code);
        given = link;
        // Raised last: the counter is atomic, so a test thread that sees it rise also sees the
        // code and link stored above.
        ++completions;
    }
    // Connects and lets gathering finish: the description has gone to the service.
    void gathered() {
        loop.runSync([&] {
            client->connect(makeDelegate<&IceConnectClientTest::onComplete>(this));
            // Runs the client's state handler inside this call, so the request already exists when
            // gathered() returns. connect() has to come first, since it is what gets the handler
            // installed.
            sessions->session->moveTo(ice::SessionState::Gathered);
        });
    }
    // Answers the signalling request with `status` and `body`, then ends the body
    // with `endCode`.
    void reply(uint32_t status, const std::string& body, unsigned endCode = 0) {
        // Plays the reply in the order a real one arrives: response, body, end. The ASSERT macros
        // in here leave only this helper, not the calling test, so tests check the outcome
        // themselves.
        std::shared_ptr<EndingResponse> response;
        loop.runSync([&] {
            response = std::make_shared<EndingResponse>(status);
            service->last().onResponse(response);
        });
        if (!body.empty()) {
            // Retried until the source accepts the chain. The chain is built only when canSend()
            // is true, so waiting rounds allocate nothing.
            ASSERT_TRUE(waitOnLoop(loop, [&] {
                return response->source->canSend() && response->source->trySend(chainOf(body));
            }));
        }
        // Once the reader has taken the chain, or stopped reading, the end goes.
        ASSERT_TRUE(
            waitOnLoop(loop, [&] { return completions > 0 || response->source->canSend(); }));
        loop.runSync([&] {
            // There is no handler to call if the client never started reading this response.
            if (response->onEnd) {
                response->onEnd(endCode);
            }
        });
    }
    // Copies the bytes part by part because an allocation may be split over several buffers; `at`
    // carries the offset from one part to the next.
    BufferChainPtr chainOf(const std::string& bytes) {
        BufferChain chain = pool->allocate(bytes.size());
        uint64_t at = 0;
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), bytes.data() + at, part->size);
            at += part->size;
        }
        return BufferChainPtr(chain);
    }
    // Returns at the first completion, so tests compare the whole `codes` vector to notice a
    // second one.
    bool completed() {
        return waitOnLoop(loop, [&] { return completions > 0; });
    }
    // One captured text can hold a multi-line message, so `part` may contain a line break.
    bool logged(const std::string& part) const {
        for (const std::string& line : logs.texts()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared before `loop` and so destroyed after it, which keeps the capture in place while the
    // reactor thread shuts down.
    testing::LogCapture logs{"iceconnect"};
    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(4096);
    std::shared_ptr<OneSessionFactory> sessions = std::make_shared<OneSessionFactory>();
    std::shared_ptr<RecordingLinkFactory> links = std::make_shared<RecordingLinkFactory>();
    std::shared_ptr<BothTypesFactory> obfuscators = std::make_shared<BothTypesFactory>();
    std::shared_ptr<AnswerableService> service = std::make_shared<AnswerableService>();
    std::shared_ptr<HttpIceConnectClient> client;
    std::atomic<int> completions{0};
    std::vector<unsigned> codes;
    std::shared_ptr<PeerToPeerLink> given;
};

TEST_F(IceConnectClientTest, SignalsThroughTheRelayAndHandsOverTheConnectedSession) {
    gathered();
    EXPECT_TRUE(sessions->controlling);
    // Written as a literal, not as kGatheringCompletionDelay, so a change to the constant shows up
    // here.
    EXPECT_EQ(sessions->session->gatheringDelay, Duration::milliseconds(100));
    ASSERT_EQ(service->requests.size(), 1u);
    EXPECT_EQ(service->last().method, "POST");
    // The client asks for "/sg/sessions" and the service puts "/api" in front.
    EXPECT_EQ(service->last().url, "/api/sg/sessions") << "under the service's API prefix";
    EXPECT_EQ(service->last().field("Content-Type"), "text/plain");
    // The real password must reach the device in the body; only the log hides it.
    EXPECT_NE(service->last().body.find(std::string("password=") + kLocalPassword),
              std::string::npos);
    EXPECT_NE(service->last().body.find("obfuscate=pad32"), std::string::npos);

    reply(200, kDeviceReply + "obfuscate=pad32\n");
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return sessions->session->current == ice::SessionState::Checking; }));
    EXPECT_EQ(sessions->session->remoteUfrag, "devfrag1");
    EXPECT_EQ(sessions->session->remotePassword, kDevicePassword);
    EXPECT_EQ(sessions->session->remote.size(), 1u);
    EXPECT_EQ(obfuscators->made, std::vector<int>{obfuscation::kPad32});
    // Applying the reply merely starts the checks. The attempt completes when the session reports
    // Connected.
    EXPECT_EQ(completions, 0);

    loop.runSync([&] { sessions->session->moveTo(ice::SessionState::Connected); });
    ASSERT_TRUE(completed());
    EXPECT_EQ(codes, std::vector<unsigned>{clouderror::NoError});
    EXPECT_EQ(given, links->link);
    EXPECT_EQ(links->linked, sessions->session);
    EXPECT_FALSE(sessions->session->stateHandler) << "the link owns the session's state now";
}

TEST_F(IceConnectClientTest, LogsDescriptionsWithoutTheirCredentials) {
    gathered();
    reply(200, kDeviceReply);
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return sessions->session->current == ice::SessionState::Checking; }));
    EXPECT_TRUE(logged("Sending session description:\n"));
    EXPECT_TRUE(logged("Received remote session description:\n"));
    EXPECT_TRUE(logged("password=***"));
    EXPECT_FALSE(logged(kLocalPassword));
    EXPECT_FALSE(logged(kDevicePassword));
    // The user fragment is hidden as well as the password.
    EXPECT_FALSE(logged("devfrag1"));
}

TEST_F(IceConnectClientTest, UnparsableReplyIsLoggedMasked) {
    gathered();
    // Only the candidate type is wrong. The credentials are present, so the error path has
    // something to mask.
    reply(200,
          "candidate=ZGV2 1 UDP 2130706431 127.0.0.1 40000 typ bogus\n"
          "userfrag=devfrag1\npassword=devicepassword0123456789\n");
    ASSERT_TRUE(completed());
    EXPECT_EQ(codes, std::vector<unsigned>{clouderror::BadResponse});
    EXPECT_TRUE(logged("onWebDataEnd: Failed to parse ICE response:\n"));
    EXPECT_FALSE(logged(kDevicePassword));
}

TEST(MaskedSessionDescription, HidesEveryCredentialLineTheReaderWouldTake) {
    // The key is matched as a whole after trimming spaces, so " password = secret" is masked while
    // "passwords=kept" is not. Everything after the equals sign is replaced, including a space or
    // carriage return: " password = secret\r\n" becomes " password =***\n". Text without
    // credentials comes back unchanged, and a missing final newline is not added.
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"userfrag=abc\npassword=secret\n", "userfrag=***\npassword=***\n"},
        {" password = secret\r\n", " password =***\n"},
        {"candidate=x 1 UDP 1 1.2.3.4 5 typ host\nobfuscate=pad32",
         "candidate=x 1 UDP 1 1.2.3.4 5 typ host\nobfuscate=pad32"},
        {"password=secret", "password=***"},
        {"passwords=kept\n", "passwords=kept\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskedSessionDescription(c.text), c.masked) << c.text;
    }
}

// Each way the signalling exchange can go wrong, and the code it ends with.
struct SignallingFailure {
    // Becomes the suffix of the generated test's name, so it may hold only letters and digits and
    // must be unique.
    const char* name;
    uint32_t status;
    std::string body;
    // Passed to the body's end handler; 0 is a normal end, anything else a broken transfer.
    unsigned endCode;
    unsigned expected;
    // Tells apart the causes that share one completion code.
    const char* logLine;
};

class IceConnectClientFailureTest : public IceConnectClientTest,
                                    public ::testing::WithParamInterface<SignallingFailure> {};

TEST_P(IceConnectClientFailureTest, EndsOnceWithTheCodeOfTheFailure) {
    const SignallingFailure& failure = GetParam();
    gathered();
    reply(failure.status, failure.body, failure.endCode);
    ASSERT_TRUE(completed());
    // Second chances to complete, which must not be taken.
    loop.runSync([&] {
        sessions->session->moveTo(ice::SessionState::Failed);
        sessions->session->moveTo(ice::SessionState::Connected);
    });
    // Completions are posted, so a wrong second one would show up only after the loop has run its
    // pending work.
    testing::drainLoop(loop);
    EXPECT_EQ(codes, std::vector<unsigned>{failure.expected});
    EXPECT_EQ(given, nullptr);
    EXPECT_EQ(links->linked, nullptr) << "no link after the attempt ended";
    EXPECT_TRUE(logged(failure.logLine)) << failure.logLine;
    EXPECT_NE(sessions->session->current, ice::SessionState::Checking);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, IceConnectClientFailureTest,
    ::testing::Values(
        SignallingFailure{"NotFound", 404, "", 0, clouderror::BadResponse,
                          "ICE connect request returned 404 Reason"},
        SignallingFailure{"OverTheLimit", 200, std::string(2049, '\n'), 0, clouderror::BadResponse,
                          "ICE response too big: 2049"},
        SignallingFailure{"EmptyBody", 200, "", 0, clouderror::BadResponse,
                          "onWebDataEnd: Error NoError, size 0"},
        SignallingFailure{"BodyCutShort", 200, kDeviceReply, neterror::ConnectionLost,
                          clouderror::BadResponse, "onWebDataEnd: Error ConnectionLost"},
        SignallingFailure{"TwoObfuscationTypes", 200, kDeviceReply + "obfuscate=pad32,pad32\n", 0,
                          clouderror::BadResponse, "ICE response contains 2 obfuscation types!"},
        SignallingFailure{"NoCredentials", 200,
                          "candidate=ZGV2 1 UDP 2130706431 127.0.0.1 40000 typ host\n", 0,
                          clouderror::BadResponse, "onWebDataEnd: Failed to parse ICE response"}),
    [](const ::testing::TestParamInfo<SignallingFailure>& param) { return param.param.name; });

TEST_F(IceConnectClientTest, ReplyOfExactlyTheLimitIsAccepted) {
    gathered();
    std::string body = kDeviceReply;
    // kDeviceReply is 109 bytes, so 1939 newlines bring the body to exactly 2048. The parser has
    // to skip these blank lines for the checks to start.
    body.append(HttpIceConnectClient::kMaxReplyBytes - body.size(), '\n');
    reply(200, body);
    ASSERT_TRUE(waitOnLoop(
        loop, [&] { return sessions->session->current == ice::SessionState::Checking; }));
    EXPECT_EQ(completions, 0);
}

TEST_F(IceConnectClientTest, RequestErrorAndSessionFailureHaveTheirOwnCodes) {
    gathered();
    // Fails before any response arrives, which gives RequestFailed; a bad reply gives BadResponse.
    loop.runSync([&] { service->last().fail(neterror::ConnectFailed); });
    ASSERT_TRUE(completed());
    EXPECT_EQ(codes, std::vector<unsigned>{clouderror::RequestFailed});
    EXPECT_TRUE(logged("Web request error: ConnectFailed"));

    loop.runSync([&] {
        // A client takes one connect() only, so the second half needs a new one. Assigning on the
        // reactor thread also destroys the old client there.
        client = std::make_shared<HttpIceConnectClient>(loop.reactor(), pool, sessions, links,
                                                        obfuscators, service);
        // The old session has already been moved to Gathered; the new client needs one that starts
        // in New with no handler.
        sessions->session = std::make_shared<ScriptedSession>();
    });
    // reply() and completed() both stop waiting once this is above zero, so the first attempt's
    // count must go.
    completions = 0;
    gathered();
    reply(200, kDeviceReply);
    loop.runSync([&] { sessions->session->moveTo(ice::SessionState::Failed); });
    ASSERT_TRUE(completed());
    // `codes` still holds the first attempt's RequestFailed, so only the last entry is compared.
    EXPECT_EQ(codes.back(), clouderror::IceSessionFailed);
    EXPECT_TRUE(logged("ICE connection failed."));
}

TEST_F(IceConnectClientTest, ClientDestroyedBeforeTheReplyNeverCompletes) {
    gathered();
    loop.runSync([&] {
        client.reset();
        // The fixture still owns the session, so it outlives the client. Had the destructor left
        // its handler in place, this would call into a destroyed object.
        sessions->session->moveTo(ice::SessionState::Failed);
    });
    testing::drainLoop(loop);
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(sessions->session->stateHandler);
}

TEST(DummyIceConnectClient, FailsOnALaterTurnSoTheRelayIsUsed) {
    ReactorThread loop;
    std::vector<unsigned> codes;
    // The completion delegate holds a plain pointer to this object, so it is declared ahead of the
    // client that will call it.
    struct Recorder {
        void onComplete(unsigned code, const std::shared_ptr<PeerToPeerLink>& link) {
            codes->push_back(code);
            sawLink = sawLink || link != nullptr;
        }
        std::vector<unsigned>* codes;
        bool sawLink = false;
    } recorder{&codes};
    std::shared_ptr<IceConnectClient> client;
    loop.runSync([&] {
        // The dummy needs no service, so null will do.
        client = DummyIceConnectClientFactory(loop.reactor()).create(nullptr);
        client->connect(makeDelegate<&Recorder::onComplete>(&recorder));
        // Still in the same reactor turn as connect(), so a completion made directly and not
        // posted would already be in `codes`.
        EXPECT_TRUE(codes.empty()) << "completed inside connect";
    });
    ASSERT_TRUE(waitOnLoop(loop, [&] { return !codes.empty(); }));
    // The same code as a real session failure, so a caller needs no special case for the dummy.
    EXPECT_EQ(codes, std::vector<unsigned>{clouderror::IceSessionFailed});
    EXPECT_FALSE(recorder.sawLink);
    loop.runSync([&] { client.reset(); });
}

}  // namespace
}  // namespace quorvel
