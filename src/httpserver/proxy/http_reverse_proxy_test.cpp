/*
 * Drives the reverse proxy over real loopback sockets: a raw socket or curl plays the web view, an
 * HttpServer hands its requests to the proxy, and the harness's HTTP client relays them to a
 * scripted server, nginx or Apache acting as the device. Where a test has a device, it starts
 * first, because startProxy needs its authority. Proxy, server and client belong to the reactor
 * thread, so the test thread touches them through thread.runSync. The checks compare what the
 * device received with what the web view got back, and wait for pending() to fall to zero where a
 * relay has to end.
 */
#include "httpserver/proxy/http_reverse_proxy.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/log/logger.h"
#include "foundation/net/socket_address.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/credentials.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/cookies/memory_cookie_store.h"
#include "http/testing/client_harness.h"
#include "httpserver/proxy/http_forwarder.h"
#include "httpserver/server/http_server.h"
#include "tests/support/digest_http_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/run_process.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/sync_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using Reply = testing::ScriptedHttpServer::Reply;
using DeviceRequest = testing::ScriptedHttpServer::Request;

// Returns the first matching field only, so a repeated field has to be caught with countOf. The
// key begins with the line break before the name, so "Host" cannot match inside
// "X-Forwarded-Host". The match is case-sensitive, and "<absent>" keeps a missing field distinct
// from an empty one.
std::string fieldValue(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) {
        return "<absent>";
    }
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// The data of a chunked body.
std::string decodeChunked(const std::string& body) {
    // For "5\r\nabcde\r\n0\r\n\r\n" the first size line ends at 1, the data is taken from 3, and
    // the next size line is read at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A size line
    // that is not hexadecimal makes std::stoul throw, which fails the test.
    std::string data;
    size_t at = 0;
    while (at < body.size()) {
        const size_t lineEnd = body.find("\r\n", at);
        const size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            break;
        }
        data += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return data;
}

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Our server on a loopback port with the reverse proxy as its handler, relaying
// through the harness's HTTP client.
class ReverseProxyTest : public ::testing::Test, protected testing::ClientHarness {
protected:
    // Both objects are released on the reactor thread they work on, and before the harness base
    // with that thread is destroyed. A test that has already released them leaves null pointers,
    // for which reset() does nothing. Log levels are global, so a level raised by one test is
    // undone here before the next.
    ~ReverseProxyTest() override {
        thread.runSync([this] {
            server.reset();
            proxy.reset();
        });
        log::resetLogLevels();
    }

    // Server and handler are set up in one reactor task, so no request can be served before the
    // handler is in place. Capturing by reference is fine because runSync returns only after the
    // task has run.
    void startProxy(const std::string& targetAuthority) {
        thread.runSync([&] {
            proxy = std::make_shared<HttpReverseProxy>(thread.reactor(), client, targetAuthority,
                                                       "http");
            proxy->enableProxyBehavior(true);
            server = std::make_unique<HttpServer>(thread.reactor(), buffers, sockets,
                                                  std::make_shared<PseudoRandomSource>(),
                                                  SocketAddress(inet::IPv4, "127.0.0.1", port));
            server->setRequestHandler(proxy);
        });
    }

    // Gives the harness's client an authenticator for both Digest and Basic. It can be called
    // after startProxy: the proxy relays through this same client, so a test can first see a
    // refusal and then succeed through the same proxy.
    void useCredentials(const std::string& user, const std::string& password) {
        thread.runSync([&] {
            const auto provider = std::make_shared<SingleUserCredentialsProvider>(user, password);
            const auto authenticator = std::make_shared<SchemeClientAuthenticator>();
            authenticator->addScheme(std::make_shared<DigestClientAuthScheme>(
                provider, std::make_shared<PseudoRandomSource>()));
            authenticator->addScheme(std::make_shared<BasicClientAuthScheme>(provider));
            client->setAuthenticator(authenticator);
        });
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Takes argv by value because the program name in argv[0] is replaced with the path found for
    // it; argv must therefore hold at least the name.
    static testing::ProcessResult run(std::vector<std::string> argv) {
        argv[0] = testing::findProgram(argv[0]);
        return testing::runProcess(argv, std::chrono::seconds(60));
    }

    // One raw request; the answer until `enough`, the close or 10 s.
    std::string converse(const std::string& bytes,
                         const std::function<bool(const std::string&)>& enough) {
        testing::SyncSocket socket(thread, sockets->createSocket(inet::IPv4, inet::Stream, 0));
        EXPECT_TRUE(socket.connect(SocketAddress(inet::IPv4, "127.0.0.1", port)));
        socket.send(bytes);
        std::string all;
        // `enough` is asked before the first read, so it must be false for empty text. It sees
        // everything received so far, so a marker split across two reads is still found.
        for (int i = 0; i < 1000 && !enough(all); ++i) {
            const auto piece = socket.receive(65536, false);
            if (!piece) {
                break;
            }
            // The bytes are kept before the end of stream is checked, as the last piece can carry
            // both.
            all += piece->bytes;
            if (piece->endOfStream || piece->error != 0) {
                break;
            }
        }
        return all;
    }

    // Searches the whole answer, head included, so the marker must be text that the head cannot
    // contain.
    static bool hasBody(const std::string& text, const std::string& body) {
        return text.find(body) != std::string::npos;
    }

    // The count belongs to the reactor thread and is read there. A relay may end slightly after
    // the web view has its answer, so tests poll this with waitUntil instead of reading it once.
    // It needs a live proxy, so it cannot be used before startProxy or after the proxy is
    // released.
    unsigned pending() {
        unsigned count = 0;
        thread.runSync([&] { count = proxy->forwarder().pendingCount(); });
        return count;
    }

    // Chosen once when the fixture is built, so url(), host() and the server all agree on it.
    int port = testing::freePort(testing::Transport::Tcp);
    std::shared_ptr<HttpReverseProxy> proxy;
    std::unique_ptr<HttpServer> server;
};

// Checks which forwarding fields the proxy adds and which it leaves as the web view sent them,
// along with the rewritten Host.
TEST_F(ReverseProxyTest, ForwardedFieldsDescribeTheWebView) {
    testing::ScriptedHttpServer device([](const DeviceRequest&, int) {
        return Reply{{testing::ScriptedHttpServer::response("200 OK", "seen")}};
    });
    startProxy(device.authority());
    struct Case {
        std::string extra;
        std::string forwardedFor;
        std::string forwardedHost;
        std::string forwardedProto;
        std::string clientProto;
    };
    // With nothing sent, all the fields are filled in. An incoming X-Forwarded-For gets the web
    // view's address appended, and no X-Forwarded-Host is added. An incoming X-Forwarded-Proto is
    // kept, and then X-QV-Client-Proto is left out.
    const std::vector<Case> cases = {
        {"", "127.0.0.1", host(), "http", "http"},
        {"X-Forwarded-For: 10.0.0.5\r\n", "10.0.0.5, 127.0.0.1", "<absent>", "http", "http"},
        {"X-Forwarded-Proto: https\r\n", "127.0.0.1", host(), "https", "<absent>"},
    };
    for (const Case& c : cases) {
        const std::string answer =
            converse("GET /page?x=1 HTTP/1.1\r\nHost: " + host() + "\r\n" + c.extra +
                         "Authorization: Basic d2ViOnZpZXc=\r\n\r\n",
                     [](const std::string& t) { return hasBody(t, "seen"); });
        // rfind with position 0 can only match at index 0, which makes it a "starts with" test.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
        // Stops the test before back() is called on an empty list. The answer has already arrived,
        // so the last request recorded is the one from this case.
        ASSERT_FALSE(device.requests().empty());
        const std::string head = device.requests().back().head;
        EXPECT_EQ(head.rfind("GET /page?x=1 HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_EQ(fieldValue(head, "Host"), device.authority());
        EXPECT_EQ(fieldValue(head, "X-Forwarded-For"), c.forwardedFor) << c.extra;
        // fieldValue sees only the first field, so the count shows that the address was appended
        // to the existing field and not sent in a second one.
        EXPECT_EQ(countOf(head, "X-Forwarded-For:"), 1u) << c.extra;
        EXPECT_EQ(fieldValue(head, "X-Forwarded-Host"), c.forwardedHost) << c.extra;
        EXPECT_EQ(fieldValue(head, "X-Forwarded-Proto"), c.forwardedProto) << c.extra;
        EXPECT_EQ(fieldValue(head, "X-QV-Client-Proto"), c.clientProto) << c.extra;
        // The web view's own credentials are not passed on.
        EXPECT_EQ(fieldValue(head, "Authorization"), "<absent>");
    }
}

// The name and the port must both match. Letter case in "localhost" does not matter, while a
// foreign name, the neighbouring port, a missing port or a missing Host are all answered with 421.
TEST_F(ReverseProxyTest, OnlyRequestsForTheServerItselfAreRelayed) {
    testing::ScriptedHttpServer device([](const DeviceRequest&, int) {
        return Reply{{testing::ScriptedHttpServer::response("200 OK", "seen")}};
    });
    startProxy(device.authority());
    const std::string portText = std::to_string(port);
    struct Case {
        std::string host;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + portText, true},
        {"localhost:" + portText, true},
        {"LocalHost:" + portText, true},
        {"evil.example:" + portText, false},
        {"127.0.0.1:" + std::to_string(port + 1), false},
        {"127.0.0.1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // An empty host stands for a request with no Host line at all, not for a Host field with
        // an empty value.
        const std::string hostLine = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
        const std::string answer =
            converse("GET / HTTP/1.1\r\n" + hostLine + "\r\n",
                     [](const std::string& t) { return t.find("\r\n\r\n") != t.npos; });
        if (c.relayed) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << c.host << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 421 Misdirected Request", 0), 0u) << c.host << answer;
        }
    }
    // Three of the seven cases are relayed; a higher count would mean that a request answered with
    // 421 had reached the device as well.
    EXPECT_EQ(device.requests().size(), 3u);
}

TEST_F(ReverseProxyTest, DeviceCookiesStayWithTheClientWhenEaten) {
    testing::ScriptedHttpServer device([](const DeviceRequest&, int) {
        return Reply{{testing::ScriptedHttpServer::response("200 OK", "ok",
                                                            "Set-Cookie: sid=device-secret\r\n")}};
    });
    // The client needs a cookie store before the first answer arrives, or the device's cookie
    // would have nowhere to stay.
    thread.runSync([this] {
        client->setCookieStore(
            std::make_shared<MemoryCookieStore>(thread.reactor()->timeProvider()));
    });
    startProxy(device.authority());
    thread.runSync([this] { proxy->enableEatCookies(true); });
    // The first round delivers the cookie to the client's store and the second shows that the
    // client sends it back. The web view sends no cookie in either round, so a Cookie field at the
    // device can only come from the store.
    for (int i = 0; i < 2; ++i) {
        const std::string answer =
            converse("GET /a HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                     [](const std::string& t) { return hasBody(t, "\r\n\r\nok"); });
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("device-secret"), std::string::npos) << answer;
    }
    // Guards the index 1 used below.
    ASSERT_EQ(device.requests().size(), 2u);
    // The client's store answers the device on the next request.
    EXPECT_EQ(fieldValue(device.requests()[1].head, "Cookie"), "sid=device-secret");
}

TEST_F(ReverseProxyTest, UnreachableDeviceGets502) {
    // The port was free a moment ago and nothing listens on it, so the connection to the device
    // fails before any answer exists and the proxy can still choose the status itself.
    startProxy("127.0.0.1:" + std::to_string(testing::freePort(testing::Transport::Tcp)));
    const std::string answer =
        converse("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                 [](const std::string& t) { return hasBody(t, "Unable to relay request."); });
    EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway", 0), 0u) << answer;
    EXPECT_TRUE(testing::waitUntil([&] { return pending() == 0; }));
}

// /cut and /gone break off after part of a body, one framed by length and one by chunks. /slow and
// the default answer then show that the proxy still serves whole answers afterwards.
TEST_F(ReverseProxyTest, DeviceThatCutsItsBodyFailsVisiblyAndOthersAreServed) {
    testing::ScriptedHttpServer device([](const DeviceRequest& request, int) {
        if (request.head.rfind("GET /cut", 0) == 0) {
            return Reply{
                {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'c')},
                std::chrono::milliseconds(0),
                true};
        }
        if (request.head.rfind("GET /gone", 0) == 0) {
            return Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
                         std::chrono::milliseconds(0),
                         true};
        }
        if (request.head.rfind("GET /slow", 0) == 0) {
            return Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsl", "ow", "ly"},
                         std::chrono::milliseconds(200)};
        }
        return Reply{{testing::ScriptedHttpServer::response("200 OK", "fine")}};
    });
    startProxy(device.authority());
    // The predicate is never satisfied, so converse keeps reading until the proxy closes the
    // connection.
    const std::string cut = converse("GET /cut HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                                     [](const std::string&) { return false; });
    // The 200 head has already gone out when the body breaks off, so the failure can no longer be
    // reported as an error status and only shows as a short answer.
    EXPECT_EQ(cut.rfind("HTTP/1.1 200 OK", 0), 0u) << cut.substr(0, 200);
    EXPECT_NE(cut.find("Content-Length: 100000"), std::string::npos);
    // Counts the whole answer, head included, so the body is certainly shorter than the 100000
    // bytes announced.
    EXPECT_LT(cut.size(), 100000u);

    const std::string gone = converse("GET /gone HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                                      [](const std::string&) { return false; });
    EXPECT_NE(gone.find("abcde"), std::string::npos) << gone;
    // Never the last chunk: the web view sees the answer cut short.
    EXPECT_EQ(gone.find("0\r\n\r\n"), std::string::npos) << gone;

    // The body comes in three pieces with a delay of 200 ms, so pauses between pieces must not be
    // taken for a broken answer.
    const std::string slow = converse("GET /slow HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                                      [](const std::string& t) { return hasBody(t, "slowly"); });
    EXPECT_NE(slow.find("\r\n\r\nslowly"), std::string::npos) << slow;
    const std::string fine = converse("GET /fine HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                                      [](const std::string& t) { return hasBody(t, "fine"); });
    EXPECT_NE(fine.find("\r\n\r\nfine"), std::string::npos) << fine;
    EXPECT_TRUE(testing::waitUntil([&] { return pending() == 0; }));
}

// The device sends part of its answer and then nothing, its connection open. The
// web view must see the answer cut short at the body deadline: closed before the
// announced length, or without the last chunk.
TEST_F(ReverseProxyTest, DeviceThatStallsMidBodyIsCutAtTheBodyDeadline) {
    testing::ScriptedHttpServer device([](const DeviceRequest& request, int) {
        if (request.head.rfind("GET /chunked", 0) == 0) {
            return Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"}};
        }
        return Reply{
            {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 's')}};
    });
    startProxy(device.authority());
    // Shortens the deadline so that the stall is cut within the test's time. It is set on the
    // reactor thread before any request starts.
    thread.runSync([this] { proxy->setBodyTimeout(Duration::milliseconds(300)); });
    for (const char* path : {"/length", "/chunked"}) {
        const auto start = std::chrono::steady_clock::now();
        // Uses the socket directly instead of converse, because the test must tell a closed
        // connection from one that is still open when time runs out.
        testing::SyncSocket socket(thread, sockets->createSocket(inet::IPv4, inet::Stream, 0));
        ASSERT_TRUE(socket.connect(SocketAddress(inet::IPv4, "127.0.0.1", port)));
        socket.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        const auto answer = socket.receiveAll(200000, std::chrono::seconds(8));
        // receiveAll gives -1 when its time is up with the connection still open.
        EXPECT_TRUE(answer.endOfStream || (answer.error != 0 && answer.error != -1))
            << path << ": still open";
        // Five seconds leaves a slow machine ample room beyond the 300 ms deadline, yet stays
        // below the 8 s that receiveAll would wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK", 0), 0u)
            << path << answer.bytes.substr(0, 200);
        if (std::string(path) == "/length") {
            // The body begins four bytes after the start of the blank-line marker. With the marker
            // at 46 and 3050 bytes in all, 3050 - 46 - 4 = 3000, so everything sent before the
            // stall has arrived.
            const size_t body = answer.bytes.size() - answer.bytes.find("\r\n\r\n") - 4;
            EXPECT_EQ(body, 3000u) << path;
        } else {
            EXPECT_NE(answer.bytes.find("abcde"), std::string::npos) << answer.bytes;
            EXPECT_EQ(answer.bytes.find("0\r\n\r\n"), std::string::npos) << answer.bytes;
        }
    }
    EXPECT_TRUE(testing::waitUntil([&] { return pending() == 0; }));
}

// The device announces 1000000 bytes and sends 1000, so the relay cannot complete normally. The
// log then shows that it was finished and cleaned up once each.
TEST_F(ReverseProxyTest, WebViewLeavingMidDownloadCancelsTheDeviceRequest) {
    // The counted lines are looked for in the debug log, so the level is raised before the relay
    // starts.
    log::setLogLevel("httpfwd", log::Debug);
    testing::LogCapture capture("httpfwd");
    testing::ScriptedHttpServer device([](const DeviceRequest&, int) {
        return Reply{
            {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'd')},
            std::chrono::milliseconds(0),
            false,
            false};
    });
    startProxy(device.authority());
    // converse returns once some of the body is there, and its local socket is destroyed with it;
    // that is how the web view leaves in the middle of the download.
    converse("GET /long HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
             [](const std::string& t) { return hasBody(t, "dddd"); });
    // The log is read only after the relay has gone, since its last lines are written while it is
    // being cleaned up.
    EXPECT_TRUE(testing::waitUntil([&] { return pending() == 0; }));
    size_t finishing = 0;
    size_t cleaning = 0;
    for (const std::string& line : capture.texts()) {
        finishing += line.rfind("Finishing pending request /long", 0) == 0 ? 1 : 0;
        cleaning += line.rfind("Cleaning up pending request /long", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(finishing, 1u);
    EXPECT_EQ(cleaning, 1u);
}

// More relays than one block of the forwarder's memory, all still streaming when
// the proxy goes: each is released once (the sanitizers see any double or missed
// release).
TEST_F(ReverseProxyTest, RelaysStillStreamingWhenTheProxyGoesAreReleased) {
    testing::ScriptedHttpServer device([](const DeviceRequest&, int) {
        return Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nd"},
                     std::chrono::milliseconds(0),
                     false,
                     false};
    });
    startProxy(device.authority());
    // Eight more than one block holds, so the relays must spread over at least two blocks.
    constexpr unsigned kRelays = HttpForwarder::kPoolBlock + 8;
    // Keeps every web view connected. If the sockets closed earlier, the relays would be cancelled
    // one by one and not be streaming when the proxy goes.
    std::vector<std::unique_ptr<testing::SyncSocket>> views;
    for (unsigned i = 0; i < kRelays; ++i) {
        views.push_back(std::make_unique<testing::SyncSocket>(
            thread, sockets->createSocket(inet::IPv4, inet::Stream, 0)));
        ASSERT_TRUE(views.back()->connect(SocketAddress(inet::IPv4, "127.0.0.1", port)));
        views.back()->send("GET /long" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host() +
                           "\r\n\r\n");
    }
    // All relays must have started before the release below, or fewer than intended would be
    // tested.
    EXPECT_TRUE(testing::waitUntil([&] { return pending() == kRelays; }));
    // Released here and not left to the fixture's destructor, because by then the local web views
    // and the device would already be gone.
    thread.runSync([this] {
        server.reset();
        proxy.reset();
    });
}

TEST_F(ReverseProxyTest, ChunkedUploadReachesTheDeviceOnce) {
    TARVO_REQUIRE_PEER("curl");
    testing::ScriptedHttpServer device([](const DeviceRequest& request, int) {
        return Reply{{testing::ScriptedHttpServer::response(
            "200 OK", std::to_string(decodeChunked(request.body).size()) + " bytes")}};
    });
    startProxy(device.authority());
    testing::TempDir directory;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before curl reads it.
    std::ofstream(directory.file("up.bin"), std::ios::binary) << std::string(200000, 'u');
    const auto result = run({"curl", "-s", "--data-binary", "@" + directory.file("up.bin"), "-H",
                             "Transfer-Encoding: chunked", url("/upload")});
    // The device answers with the size it decoded from the chunks, so this covers the upload and
    // the relayed answer together.
    EXPECT_EQ(result.output, "200000 bytes");
    ASSERT_EQ(device.requests().size(), 1u);
    // Passing on curl's field beside one added for the relayed request would give two, and the
    // device could not frame the body reliably.
    EXPECT_EQ(countOf(device.requests()[0].head, "Transfer-Encoding"), 1u)
        << device.requests()[0].head;
}

class NginxDeviceTest : public ReverseProxyTest {
protected:
    // If nginx cannot be started, the pointer stays null. Leaving this function does not leave the
    // test, so callers must check nginx themselves before going on.
    void start(uint64_t fileBytes) {
        nginx = testing::NginxPeer::start(fileBytes);
        TARVO_REQUIRE_AVAILABLE(nginx != nullptr, "nginx");
        startProxy(nginx->authority());
    }
    std::unique_ptr<testing::NginxPeer> nginx;
};

TEST_F(NginxDeviceTest, LargeFileArrivesIntactThroughTheProxy) {
    TARVO_REQUIRE_PEER("curl");
    start(100 * 1000 * 1000);
    if (!nginx) {
        return;
    }
    testing::TempDir directory;
    const auto result = run({"curl", "-s", "-o", directory.file("copy.bin"), "-w",
                             "%{http_code} %{size_download}", url("/file.txt")});
    // curl prints the status and the number of body bytes it received.
    EXPECT_EQ(result.output, "200 100000000");
    std::ifstream copy(directory.file("copy.bin"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(copy)),
                            std::istreambuf_iterator<char>());
    // A plain comparison avoids printing two texts of 100 MB when they differ, as EXPECT_EQ would.
    EXPECT_TRUE(bytes == nginx->fileText()) << "the copy differs from the file";
    // A HEAD answer has no body, but the length the device declares must still reach the web view.
    const auto head = run({"curl", "-s", "-I", url("/file.txt")});
    EXPECT_NE(head.output.find("Content-Length: 100000000"), std::string::npos) << head.output;
}

TEST_F(NginxDeviceTest, BasicCredentialsComeFromTheClientAndChallengesStayBehind) {
    TARVO_REQUIRE_PEER("curl");
    start(3000);
    if (!nginx) {
        return;
    }
    const auto refused = run({"curl", "-s", "-D", "-", url("/basic/")});
    EXPECT_EQ(refused.output.rfind("HTTP/1.1 401", 0), 0u) << refused.output;
    // The 401 is passed on without its challenge, so the web view is not led to ask for
    // credentials that belong to the client.
    EXPECT_EQ(refused.output.find("WWW-Authenticate"), std::string::npos) << refused.output;
    useCredentials("bob", "b0b-pass");
    const auto allowed = run({"curl", "-s", url("/basic/")});
    EXPECT_EQ(allowed.output, "basic ok\n");
    // One curl run fetches both URLs. The connection counts 1 and 0 show that the second request
    // reused the first connection, so the end of the first answer was framed correctly.
    const auto kept = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                           url("/small"), "-o", "/dev/null", url("/nothing")});
    EXPECT_EQ(kept.output, "200 1\n204 0\n");
}

TEST_F(ReverseProxyTest, ApacheDigestIsAnsweredByTheClient) {
    TARVO_REQUIRE_PEER("curl");
    const testing::DigestHttpPeer::Account account{"alice", "tarvo", "al1ce-pass"};
    const auto apache = testing::DigestHttpPeer::startApache(account);
    TARVO_REQUIRE_AVAILABLE(apache != nullptr, "apache2");
    const std::string protectedUrl = apache->protectedUrl();
    const std::string authority = protectedUrl.substr(7, protectedUrl.find('/', 7) - 7);
    startProxy(authority);
    const std::string path = protectedUrl.substr(protectedUrl.find('/', 7));
    const auto refused = run({"curl", "-s", "-D", "-", "-o", "/dev/null", url(path)});
    EXPECT_EQ(refused.output.rfind("HTTP/1.1 401", 0), 0u) << refused.output;
    EXPECT_EQ(refused.output.find("WWW-Authenticate"), std::string::npos) << refused.output;
    // Only the client learns the account. curl is run without credentials both times, so the 200
    // that follows shows that the client answered the digest challenge.
    useCredentials(account.user, account.password);
    const auto allowed = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url(path)});
    EXPECT_EQ(allowed.output, "200");
}

}  // namespace
}  // namespace quorvel
