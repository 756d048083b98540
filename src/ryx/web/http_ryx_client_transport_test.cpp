/*
 * Tests the transport at two levels. The first fixture uses a fake web service that records
 * requests in creation order, so a test answers or fails them by index: 0 is the GET, 1 the noop,
 * and later ones are POSTs or channel closes. The second runs the same transport through the real
 * HTTP client against a scripted server, to cover chunked bodies and content lengths. The
 * transport belongs to the reactor thread, so tests touch it inside runSync or waitOnLoop, and
 * wait wherever it posts work instead of doing it at once.
 */
#include "ryx/web/http_ryx_client_transport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/log/logger.h"
#include "http/client/basic_web_service_client.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/client/web_service_client.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/testing/client_harness.h"
#include "tests/support/fake_web_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeWebService;
using testing::ReactorThread;
using testing::waitOnLoop;

// Joins the buffers of a chain in order, so comparisons do not depend on where the chain is split.
// An empty pointer gives an empty string.
std::string textOf(const BufferChainPtr& chain) {
    std::string text;
    for (BufferHeader* part = chain.get() ? chain.get()->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

// Builds an object as four type letters, a 32-bit length and the body. The length counts the 8
// header bytes too, so type must be four characters long.
std::string object(const std::string& type, const std::string& body) {
    const uint32_t length = static_cast<uint32_t>(8 + body.size());
    std::string bytes = type;
    // Most significant byte first: a 300-byte body has length 308, or 0x134, written as 00 00 01
    // 34.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return bytes + body;
}

std::string withChannel(uint8_t channel, const std::string& bytes) {
    // The explicit size 3 is needed because the literal contains zero bytes, at which a plain
    // conversion would stop.
    return std::string("$\0\0", 3) + static_cast<char>(channel) + bytes;
}

class RecordingHandler : public RyxTransport::TransportHandler {
public:
    void dataReceived(uint32_t channel, BufferChainPtr object) override {
        received.emplace_back(channel, textOf(object));
        // Runs after the object is recorded, so a callback that destroys the transport still
        // leaves its own object in the list.
        if (onData) {
            onData();
        }
    }
    // Counts instead of setting a flag, so that a second notice for the same session shows.
    void transportLost() override { ++lost; }

    std::vector<std::pair<uint32_t, std::string>> received;
    int lost = 0;
    std::function<void()> onData;
};

class HttpRyxClientTransportTest : public ::testing::Test {
protected:
    HttpRyxClientTransportTest() {
        // The most detailed level is switched on so that the checks for the session id see the
        // lines of every level.
        log::setLogLevel("ryxhttp", log::Spam);
        loop.runSync([this] {
            transport = std::make_unique<HttpRyxClientTransport>(
                loop.reactor(), service, pool, std::make_shared<PseudoRandomSource>());
            transport->setHandler(&handler);
        });
    }
    ~HttpRyxClientTransportTest() override {
        // The transport is released on the reactor thread it works on, and before the recorded
        // requests.
        loop.runSync([this] {
            transport.reset();
            service->requests.clear();
        });
        log::resetLogLevels();
    }

    void onConnected(bool ok) { completions.push_back(ok); }
    void connect() {
        loop.runSync([this] {
            transport->connect(makeDelegate<&HttpRyxClientTransportTest::onConnected>(this));
        });
    }
    // Gives null when the index has not been reached, so a test can assert on the result instead
    // of reading past the end.
    std::shared_ptr<FakeRequest> request(size_t index) {
        std::shared_ptr<FakeRequest> found;
        loop.runSync([&] {
            if (index < service->requests.size()) {
                found = service->requests[index];
            }
        });
        return found;
    }
    // A connected session whose GET body source the test holds.
    std::shared_ptr<FakeResponse> connectedSession() {
        connect();
        std::shared_ptr<FakeResponse> body;
        loop.runSync([&] {
            // The GET answer completes the connect, and the noop answer then opens the way for
            // POSTs.
            body = service->requests[0]->answer(200);
            service->requests[1]->answer(200);
        });
        // The noop answer posts a flush. Draining lets it run now, so that it does not mix with
        // what the test does next.
        testing::drainLoop(loop);
        return body;
    }
    BufferChainPtr chainOf(const std::string& bytes) {
        BufferChain chain = pool->allocate(bytes.size());
        uint64_t at = 0;
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), bytes.data() + at, part->size);
            at += part->size;
        }
        return BufferChainPtr(chain);
    }
    // Pushes `bytes` down the GET body in pieces of `step` bytes.
    void deliver(const std::shared_ptr<FakeResponse>& body, const std::string& bytes, size_t step) {
        for (size_t at = 0; at < bytes.size(); at += step) {
            // The transport takes the chain over: no copy may stay behind here.
            ASSERT_TRUE(waitOnLoop(loop, [&] {
                // canSend is asked first, so no chain is built while the previous piece is still
                // waiting. Each retry builds a new one.
                return body->source->canSend() &&
                       body->source->trySend(chainOf(bytes.substr(at, step)));
            }));
        }
    }

    bool logged(const std::string& part) const {
        for (const std::string& line : logs.texts()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testing::LogCapture logs{"ryxhttp"};
    ReactorThread loop;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(64);
    std::shared_ptr<FakeWebService> service = std::make_shared<FakeWebService>("camera.example");
    RecordingHandler handler;
    std::unique_ptr<HttpRyxClientTransport> transport;
    // Holds each completion result in order, so its length also shows how often the completion was
    // called.
    std::vector<bool> completions;
};

TEST_F(HttpRyxClientTransportTest, ConnectOpensTheGetAndTheNoopOnOneRandomSessionUrl) {
    // The value contains a space, an ampersand and an equals sign, which would each change the
    // query if they went in unencoded.
    loop.runSync([this] { transport->setQueryParameters({{"token", "a b&c=d"}}); });
    connect();
    const auto get = request(0);
    const auto noop = request(1);
    ASSERT_TRUE(get && noop);
    // 32 digits are the 16 random bytes in hexadecimal. The group captures them for the search
    // through the log lines below.
    const std::regex session("/streaming\\?sessid=([0-9a-f]{32})&token=a%20b%26c%3Dd");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(get->url, match, session)) << get->url;
    const std::string sessionId = match[1];
    EXPECT_EQ(get->method, "GET");
    EXPECT_EQ(get->field("Accept"), "application/ryx-stream");
    EXPECT_EQ(get->field("Connection"), "close");
    EXPECT_TRUE(get->started);
    EXPECT_EQ(noop->method, "POST");
    EXPECT_EQ(noop->url, get->url);
    EXPECT_EQ(noop->field("Content-Type"), "application/ryx-stream");
    // Ties the constant bytes in the transport to the object format used here: the type letters,
    // length 8 and no body.
    EXPECT_EQ(noop->body, object("noop", ""));
    loop.runSync([&] { EXPECT_EQ(transport->state(), RyxTransport::Connecting); });

    // The session id is a credential: it never reaches a log line.
    for (const std::string& line : logs.texts()) {
        EXPECT_EQ(line.find(sessionId), std::string::npos) << line;
    }
    EXPECT_TRUE(logged("Connecting to camera.example"));

    // Connecting again before any answer abandons the first session. The new requests are 2 and 3,
    // and their id is freshly drawn.
    connect();
    loop.runSync([&] { EXPECT_NE(service->requests[2]->url, get->url); });
}

TEST_F(HttpRyxClientTransportTest, CompletesConnectOnceOnTheFirstSuccessfulAnswer) {
    for (const bool getFirst : {true, false}) {
        SCOPED_TRACE(getFirst ? "GET first" : "noop first");
        loop.runSync([&] {
            // A new transport for each order. It gets no handler, so the connect has to work
            // without one.
            transport.reset();
            completions.clear();
            service->requests.clear();
            transport = std::make_unique<HttpRyxClientTransport>(
                loop.reactor(), service, pool, std::make_shared<PseudoRandomSource>());
        });
        connect();
        loop.runSync([&] {
            service->requests[getFirst ? 0 : 1]->answer(200);
            EXPECT_EQ(completions, std::vector<bool>{true});
            // The second answer arrives in state Connected, so it has to be taken without another
            // completion.
            service->requests[getFirst ? 1 : 0]->answer(200);
            EXPECT_EQ(completions, std::vector<bool>{true});
            EXPECT_EQ(transport->state(), RyxTransport::Connected);
        });
    }
}

TEST_F(HttpRyxClientTransportTest, FailsTheConnectOnAnyBadFirstAnswer) {
    struct Case {
        const char* name;
        size_t request;
        int status;  // 0: a request error instead
    };
    // 204 is a success status, yet it fails the GET, which needs a body. The transport is reused
    // from case to case, so each failure must also leave it able to connect again.
    const Case cases[] = {
        {"GET 404", 0, 404},  {"GET 204", 0, 204}, {"noop 404", 1, 404},
        {"noop 500", 1, 500}, {"GET error", 0, 0}, {"noop error", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.runSync([&] {
            completions.clear();
            service->requests.clear();
        });
        connect();
        loop.runSync([&] {
            const auto failing = service->requests[c.request];
            // The two requests of a connect have indices 0 and 1, so 1 minus one index gives the
            // other.
            const auto other = service->requests[1 - c.request];
            if (c.status == 0) {
                failing->fail(3);
            } else {
                failing->answer(static_cast<uint32_t>(c.status));
            }
            EXPECT_EQ(completions, std::vector<bool>{false});
            EXPECT_EQ(transport->state(), RyxTransport::Idle);
            // A connect that fails is reported through the completion alone. transportLost is kept
            // for sessions that were up.
            EXPECT_EQ(handler.lost, 0);
        });
    }
    EXPECT_TRUE(logged("Noop request failed: ConnectionLost"));
    EXPECT_TRUE(logged("GET response: 404 Reason"));
}

TEST_F(HttpRyxClientTransportTest, DeliversEveryObjectWithItsChannelWhateverThePieces) {
    loop.runSync([&] { transport->enableMultiplex(true); });
    const auto body = connectedSession();
    // The first object is 48 bytes and 52 with its prefix, the second 8 without one, the third 208
    // and 212 with its prefix, which makes a stream of 272 bytes.
    const std::string first = object("ctrl", std::string(40, 'a'));
    const std::string second = object("noop", "");
    const std::string third = object("smpl", std::string(200, 's'));
    const std::string stream = withChannel(1, first) + second + withChannel(255, third);
    // An object without a prefix is reported on channel 0, even though it follows one on channel
    // 1: a channel does not carry over.
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {1, first}, {0, second}, {255, third}};
    // One piece of 272 bytes and then 272 pieces of one byte, so that each possible cut inside a
    // prefix, a header or a body occurs. Both rounds use one session, so the first must leave the
    // parser ready for the second.
    for (const size_t step : {stream.size(), size_t{1}}) {
        SCOPED_TRACE(step);
        loop.runSync([&] { handler.received.clear(); });
        deliver(body, stream, step);
        EXPECT_TRUE(waitOnLoop(loop, [&] { return handler.received == expected; }));
    }
    loop.runSync([&] { EXPECT_EQ(handler.lost, 0); });
}

TEST_F(HttpRyxClientTransportTest, EndsTheSessionOnceOnABrokenDownstream) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: the GET body ends cleanly
        const char* line;
    };
    // The lengths are 0 and 7, both below the 8 bytes of the header itself, and 0x7FFFFFFF. The
    // sizes given to the strings keep their zero bytes. Multiplexing stays off, as it affects only
    // what send accepts.
    const Case cases[] = {
        {"zero length", std::string("ctrl\0\0\0\0", 8) + "more",
         "Failed to deserialize object header"},
        {"length under header", withChannel(2, std::string("ctrl\0\0\0\x07", 8)),
         "below its header"},
        {"oversized length", withChannel(2, std::string("smpl\x7F\xFF\xFF\xFF", 8)),
         "over the limit"},
        {"body ended", "", "GET body ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.runSync([&] {
            handler.lost = 0;
            service->requests.clear();
        });
        const auto body = connectedSession();
        if (c.bytes.empty()) {
            loop.runSync([&] { body->source->finish(); });
        } else {
            deliver(body, c.bytes, c.bytes.size());
        }
        EXPECT_TRUE(waitOnLoop(loop, [&] { return handler.lost == 1; }));
        // Gives a wrongly repeated notice time to arrive before the count is checked again.
        testing::drainLoop(loop);
        loop.runSync([&] {
            EXPECT_EQ(handler.lost, 1);
            EXPECT_EQ(transport->state(), RyxTransport::Idle);
        });
        EXPECT_TRUE(logged(c.line));
    }
}

TEST_F(HttpRyxClientTransportTest, EndsTheSessionOnAFailedRequestOrAnswer) {
    struct Case {
        const char* name;
        size_t request;  // 0 GET, 2 the first upstream POST
        int status;      // 0: a request error instead
    };
    // Only the noop is answered before the GET cases, so the GET can still fail after the connect
    // has completed. In the POST cases the GET is answered first.
    const Case cases[] = {{"GET error", 0, 0},
                          {"GET 404 after connect", 0, 404},
                          {"POST 500", 2, 500},
                          {"POST error", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.runSync([&] {
            handler.lost = 0;
            service->requests.clear();
            transport->enableMultiplex(true);
        });
        connect();
        loop.runSync([&] {
            if (c.request != 0) {
                service->requests[0]->answer(200);
            }
            service->requests[1]->answer(200);
        });
        testing::drainLoop(loop);
        loop.runSync([&] {
            // The session is up and no POST is out, so send creates request 2 before it returns
            // and the lookup below finds it. In the GET cases that POST is dropped along with the
            // session.
            transport->send(4, chainOf(object("ctrl", "x")), BufferChainPtr());
            const auto failing = service->requests.at(c.request);
            if (c.status == 0) {
                failing->fail(3);
            } else {
                failing->answer(static_cast<uint32_t>(c.status));
            }
            EXPECT_EQ(handler.lost, 1);
            EXPECT_EQ(transport->state(), RyxTransport::Idle);
        });
    }
}

TEST_F(HttpRyxClientTransportTest, StreamsUpstreamOnePostAtATimeWithChannelPrefixes) {
    loop.runSync([&] { transport->enableMultiplex(true); });
    connect();
    loop.runSync([&] {
        // Nothing goes upstream before the noop is answered.
        transport->send(5, chainOf(object("ctrl", "one")), BufferChainPtr());
        EXPECT_EQ(service->requests.size(), 2u);
        service->requests[0]->answer(200);
        service->requests[1]->answer(200);
    });
    std::shared_ptr<FakeRequest> post;
    // The flush is posted by the noop answer, so the POST appears only on a later turn of the
    // reactor.
    ASSERT_TRUE(waitOnLoop(loop, [&] {
        post = service->requests.size() > 2 ? service->requests[2] : nullptr;
        return post && post->bodyFinished;
    }));
    EXPECT_EQ(post->method, "POST");
    EXPECT_TRUE(post->streaming);
    EXPECT_EQ(post->field("Content-Type"), "application/ryx-stream");
    // One chunk is recorded for each queued element, with the channel prefix as part of the same
    // chunk.
    EXPECT_EQ(post->chunks, std::vector<std::string>{withChannel(5, object("ctrl", "one"))});

    loop.runSync([&] {
        // The body is finished: these wait for its answer and go in the next POST.
        transport->send(-1, chainOf(object("ctrl", "two")), BufferChainPtr());
        transport->send(255, chainOf(object("ctrl", "three")), BufferChainPtr());
        EXPECT_EQ(service->requests.size(), 3u);
        post->answer(200);
    });
    std::shared_ptr<FakeRequest> next;
    ASSERT_TRUE(waitOnLoop(loop, [&] {
        next = service->requests.size() > 3 ? service->requests[3] : nullptr;
        return next && next->bodyFinished;
    }));
    // Both waiting objects share the next POST, in the order they were sent. Channel -1 adds no
    // prefix, and 255 is the highest number that fits its single byte.
    const std::vector<std::string> expected = {object("ctrl", "two"),
                                               withChannel(255, object("ctrl", "three"))};
    EXPECT_EQ(next->chunks, expected);
}

TEST_F(HttpRyxClientTransportTest, RefusesWhatItCannotSendWithoutQueueingIt) {
    struct Case {
        const char* name;
        bool multiplex;
        int channel;
        size_t headerBytes;
        size_t sampleBytes;
        const char* error;
    };
    // Channel 0 counts as a channel and so needs multiplexing, and 256 is the first number out of
    // range. A header of 509 bytes would make a 513-byte element, and it is refused even when no
    // prefix would be added.
    const Case cases[] = {
        {"sample data", true, 1, 36, 10, "This class does not support sending sample data"},
        {"channel without multiplex", false, 0, 8, 0,
         "Channel number supplied but multiplex not enabled"},
        {"channel 256", true, 256, 8, 0, "Channel number out of range"},
        {"509-byte header", true, 1, 509, 0, "Header too large"},
        {"509-byte header without channel", false, -1, 509, 0, "Header too large"},
    };
    connectedSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.runSync([&] {
            transport->enableMultiplex(c.multiplex);
            const BufferChainPtr header = chainOf(std::string(c.headerBytes, 'h'));
            const BufferChainPtr sample =
                c.sampleBytes ? chainOf(std::string(c.sampleBytes, 's')) : BufferChainPtr();
            try {
                transport->send(c.channel, header, sample);
                ADD_FAILURE() << "no throw";
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
        });
    }
    // The refused objects poisoned nothing: the next one goes out alone, and the
    // largest header makes a 512-byte element.
    loop.runSync([&] {
        transport->enableMultiplex(true);
        EXPECT_TRUE(transport->send(9, chainOf(std::string(508, 'h')), BufferChainPtr()));
    });
    std::shared_ptr<FakeRequest> post;
    ASSERT_TRUE(waitOnLoop(loop, [&] {
        post = service->requests.size() > 2 ? service->requests[2] : nullptr;
        return post && post->bodyFinished;
    }));
    // A refused element left in the queue would show up here as an extra chunk ahead of this one.
    ASSERT_EQ(post->chunks.size(), 1u);
    EXPECT_EQ(post->chunks[0], withChannel(9, std::string(508, 'h')));
}

TEST_F(HttpRyxClientTransportTest, ClosesAChannelByAGetOnTheSessionUrlAndReleasesTheRecord) {
    connectedSession();
    // Taken from the GET before closing, to show that the close requests add to the whole session
    // URL instead of building another.
    const std::string url = request(0)->url;
    loop.runSync([&] {
        transport->closeChannel(7);
        transport->closeChannel(-1);
        EXPECT_EQ(transport->pendingCloses(), 2u);
        EXPECT_EQ(service->requests[2]->url, url + "&close=7");
        EXPECT_EQ(service->requests[3]->url, url + "&close=-1");
        // One close is answered and the other fails, as both outcomes have to release their
        // record.
        service->requests[2]->answer(200, true);
        service->requests[3]->fail(2);
    });
    // The release is posted, so the count reaches zero only after the reactor has run again.
    EXPECT_TRUE(waitOnLoop(loop, [&] { return transport->pendingCloses() == 0; }));
}

TEST_F(HttpRyxClientTransportTest, MayBeDestroyedByItsHandlerWhileDelivering) {
    const auto body = connectedSession();
    loop.runSync([&] {
        handler.onData = [&] { transport.reset(); };
        // Leaves a close request unanswered, so the transport is also destroyed with a record
        // outstanding.
        transport->closeChannel(3);
    });
    // Both 8-byte objects arrive in one 16-byte piece, so the second is already in the parser when
    // the handler destroys the transport during the first.
    deliver(body, object("noop", "") + object("noop", ""), 16);
    EXPECT_TRUE(waitOnLoop(loop, [&] { return transport == nullptr; }));
    // A single entry shows that the delivery loop stopped after the call instead of going on with
    // a destroyed parser.
    loop.runSync([&] { EXPECT_EQ(handler.received.size(), 1u); });
}

TEST(HttpRyxClientTransportNameTest, IsLocalOnlyForTheExactNameLocalhost) {
    ReactorThread loop;
    // The comparison is exact: upper case, a loopback address and a trailing dot all count as not
    // local.
    const std::map<std::string, bool> cases = {
        {"localhost", true}, {"LOCALHOST", false}, {"127.0.0.1", false}, {"localhost.", false}};
    for (const auto& entry : cases) {
        const std::string host = entry.first;
        const bool local = entry.second;
        loop.runSync([&] {
            HttpRyxClientTransport transport(loop.reactor(), std::make_shared<FakeWebService>(host),
                                             std::make_shared<BufferPool>(64),
                                             std::make_shared<PseudoRandomSource>());
            EXPECT_EQ(transport.isLocal(), local) << host;
            EXPECT_EQ(transport.targetName(), host);
        });
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Frames bytes as one chunk of a chunked HTTP body. The size is hexadecimal: the 25 bytes of the
// first piece below are announced as 19.
std::string chunk(const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// The transport over our real HTTP client against a scripted server on loopback:
// the kept-open chunked GET, the noop with its Content-Length, a chunked POST.
class LongPollOverRealHttpTest : public ::testing::Test {
public:
    // Called by each test instead of a constructor, because the script depends on whether the GET
    // body ends. The server has to exist first, since its address goes into the client's base URL.
    void start(bool getEnds) {
        const std::string first = withChannel(1, object("ctrl", "first")) + object("noop", "");
        // The element has 312 bytes and is cut after 5, in the middle of the type: the first chunk
        // holds the 4-byte prefix and one letter.
        const std::string split = withChannel(2, object("smpl", std::string(300, 'v')));
        server = std::make_unique<testing::ScriptedHttpServer>(
            [=](const testing::ScriptedHttpServer::Request& request, int) {
                testing::ScriptedHttpServer::Reply reply;
                // Matches only at the very start of the request. The noop and the POSTs fall
                // through to the plain 200 below.
                if (request.head.rfind("GET /streaming", 0) == 0) {
                    reply.pieces = {
                        "HTTP/1.1 200 OK\r\nContent-Type: application/ryx-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n",
                        chunk(first), chunk(split.substr(0, 5)), chunk(split.substr(5))};
                    if (getEnds) {
                        // The zero-size chunk ends a chunked body properly. Without it the GET
                        // stays open and the session lives on.
                        reply.pieces.push_back("0\r\n\r\n");
                    }
                    reply.pause = std::chrono::milliseconds(20);
                    return reply;
                }
                reply.pieces = {testing::ScriptedHttpServer::response("200 OK", "")};
                return reply;
            });
        harness.thread.runSync([&] {
            auto service = std::make_shared<BasicWebServiceClient>(
                harness.client, "http://" + server->authority() + "/");
            transport = std::make_unique<HttpRyxClientTransport>(
                harness.thread.reactor(), service, pool, std::make_shared<PseudoRandomSource>());
            transport->enableMultiplex(true);
            transport->setHandler(&handler);
            transport->connect(makeDelegate<&LongPollOverRealHttpTest::onConnected>(this));
        });
    }
    void onConnected(bool ok) { completions.push_back(ok); }
    ~LongPollOverRealHttpTest() override {
        // The transport has to go on its own thread while the harness that runs that thread still
        // exists.
        harness.thread.runSync([&] { transport.reset(); });
    }

    testing::ClientHarness harness;
    std::unique_ptr<testing::ScriptedHttpServer> server;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(64);
    RecordingHandler handler;
    std::unique_ptr<HttpRyxClientTransport> transport;
    std::vector<bool> completions;
};

TEST_F(LongPollOverRealHttpTest, CarriesObjectsBothWays) {
    start(false);
    // Three objects have arrived once the one split over two chunks has been put together again.
    ASSERT_TRUE(waitOnLoop(
        harness.thread, [&] { return handler.received.size() == 3; }, std::chrono::seconds(10)));
    harness.thread.runSync([&] {
        EXPECT_EQ(completions, std::vector<bool>{true});
        EXPECT_EQ(handler.received[0].first, 1u);
        EXPECT_EQ(handler.received[1].first, 0u);
        EXPECT_EQ(handler.received[2].first, 2u);
        EXPECT_EQ(handler.received[2].second, object("smpl", std::string(300, 'v')));
        // 13 bytes are the 8 of the header and the 5 of "upup!".
        BufferChain chain = pool->allocate(13);
        const std::string header = object("ctrl", "upup!");
        std::memcpy(chain.first()->data(), header.data(), header.size());
        transport->send(3, BufferChainPtr(chain), BufferChainPtr());
    });
    const std::string element = withChannel(3, object("ctrl", "upup!"));
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            for (const auto& request : server->requests()) {
                // The noop also carries a body, so the chunked header is what marks the streamed
                // POST. The element is searched for, not compared with the whole body.
                if (request.head.find("Transfer-Encoding: chunked") != std::string::npos &&
                    request.body.find(element) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10)));
    bool noopHadLength = false;
    for (const auto& request : server->requests()) {
        if (request.body == object("noop", "")) {
            // The noop is recognised by its body, and its 8 bytes have to be announced as a plain
            // length instead of being sent in chunks.
            noopHadLength = request.head.find("Content-Length: 8") != std::string::npos;
        }
    }
    EXPECT_TRUE(noopHadLength);
    harness.thread.runSync([&] { EXPECT_EQ(handler.lost, 0); });
}

TEST_F(LongPollOverRealHttpTest, TheEndOfTheGetBodyEndsTheSession) {
    start(true);
    ASSERT_TRUE(waitOnLoop(
        harness.thread, [&] { return handler.lost == 1; }, std::chrono::seconds(10)));
    testing::drainLoop(harness.thread);
    harness.thread.runSync([&] {
        // The objects sent ahead of the end are delivered before the session is reported lost.
        EXPECT_EQ(handler.received.size(), 3u);
        EXPECT_EQ(handler.lost, 1);
        EXPECT_EQ(transport->state(), RyxTransport::Idle);
    });
}

}  // namespace
}  // namespace quorvel
