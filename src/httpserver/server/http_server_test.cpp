/*
 * Runs a real HttpServer on a loopback port and checks what its clients get back: status lines,
 * body framing, connection reuse, timeouts, limits and log text. The server lives on a reactor
 * thread while each test body runs on the test's own thread, so servers are created, configured,
 * counted and destroyed through runSync. A test calls startServer, which installs TestHandler,
 * then talks to the server through converse, a RawClient, a SyncSocket or an outside program such
 * as curl. Paths choose the handler's behaviour, so a test picks its scenario by the URL it asks
 * for. FailingAcceptFactory replaces the socket factory where accept errors are needed.
 */
#include "httpserver/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/socket_error.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "httpserver/server/web_request_handler.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/run_process.h"
#include "tests/support/sync_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

// Answers by path: fixed texts, empty statuses, a refusal, a throw, /echo,
// which streams the request body straight back, and /later, which answers after
// a pause as a handler that relays does.
class TestHandler : public WebRequestHandler {
public:
    explicit TestHandler(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

    // The result tells the server whether the request was taken: false turns into the 404 reply
    // and an exception into the 500 reply that the refusal test expects. True does not mean the
    // answer is finished, since /echo and /later complete after this returns.
    bool handleRequest(const std::shared_ptr<WebRequest>& request) override {
        const std::string path = request->headers().targetPath().str();
        if (path == "/small") {
            const auto response = request->createResponse(httpstatus::Ok, StringSection());
            response->send("hello", 5);
        } else if (path == "/nocontent") {
            // No body bytes are sent with this status or with 304 below. Either answer carrying a
            // body would put a client that reuses the connection out of step with the next answer.
            request->createResponse({204, "No Content"}, StringSection())->send(nullptr, 0);
        } else if (path == "/notmodified") {
            request->createResponse({304, "Not Modified"}, StringSection())->send(nullptr, 0);
        } else if (path == "/echo") {
            const auto response = request->createResponse(httpstatus::Ok, StringSection());
            // The body is wired up before the answer is started and is copied on the reactor, so a
            // request far larger than one buffer never has to be held whole. It also means the
            // answer can be under way before the request body has proved to be well formed.
            connectPipeline(request->bodySource(), response->bodySink(), reactor_);
            response->start();
        } else if (path == "/later") {
            // The lambda holds its own reference to the request, which keeps it alive through the
            // 100 ms pause. That gap is what lets the half-close test shut its sending side while
            // the answer is still owed.
            reactor_->postDelayed(token_, Duration::milliseconds(100), [request] {
                request->createResponse(httpstatus::Ok, StringSection())->send("later", 5);
            });
        } else if (path == "/throw") {
            throw std::runtime_error("boom");
        } else {
            return false;
        }
        return true;
    }

private:
    std::shared_ptr<Reactor> reactor_;
    AsyncHandle token_;
};

// A plain blocking loopback client, for what SyncSocket cannot do: close only
// its sending side, or hold many connections that never say anything.
class RawClient {
public:
    // With `closed` false, reading stopped because enough had arrived or time ran out; the bytes
    // gathered so far are kept in either case.
    struct Answer {
        std::string bytes;
        bool closed = false;
    };

    // Nothing is thrown on failure, so tests ask connected() afterwards. A successful connect
    // means that the kernel completed the handshake; the server may not have accepted the
    // connection yet, which the flood test relies on.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that would end the whole test process. A partial write counts as failure too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Ends the outgoing stream while the descriptor stays open, so read() can still collect
    // answers.
    void closeSending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `enough` holds, the server closes or `timeout` passes.
    Answer read(std::chrono::milliseconds timeout,
                const std::function<bool(const std::string&)>& enough = {}) {
        Answer answer;
        // One deadline covers the whole call, so a server that sends a byte now and then cannot
        // stretch it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!enough || !enough(answer.bytes)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{fd_, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative timeout as "wait
            // for ever". A timeout or a poll error leaves `closed` false.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char piece[65536];
            const ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
            // Zero is an orderly end and a negative result an error such as a reset; both are
            // reported as closed, so callers cannot tell them apart.
            if (got <= 0) {
                answer.closed = true;
                break;
            }
            answer.bytes.append(piece, static_cast<size_t>(got));
        }
        return answer;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Fails its first accepts as a process out of descriptors does.
class FailingListener : public AsyncListener {
public:
    FailingListener(std::shared_ptr<AsyncListener> inner, std::shared_ptr<Reactor> reactor,
                    int failures)
        : inner_(std::move(inner)), reactor_(std::move(reactor)), failures_(failures) {}
    void bind(const SocketAddress& address) override { inner_->bind(address); }
    void listen(int backlog) override { inner_->listen(backlog); }
    // While failures remain, each call uses one up and reports EMFILE with no socket; after that,
    // calls go to the real listener. Connections that arrive meanwhile stay in the kernel's
    // backlog, since the inner accept has not been called.
    void accept(const AcceptHandler& handler) override {
        if (failures_ == 0) {
            inner_->accept(handler);
            return;
        }
        --failures_;
        // The failure is posted instead of delivered inside accept, so a handler that accepts
        // again does so from a fresh reactor turn and not from within its own call. The handler is
        // copied because the reference may be gone by then.
        reactor_->post(token_, [handler] { handler(SocketAddress(), nullptr, EMFILE); });
    }
    void setSockOpt(int level, int name, const void* value, size_t length) override {
        inner_->setSockOpt(level, name, value, length);
    }
    size_t getSockOpt(int level, int name, void* value, size_t length) override {
        return inner_->getSockOpt(level, name, value, length);
    }

private:
    std::shared_ptr<AsyncListener> inner_;
    std::shared_ptr<Reactor> reactor_;
    int failures_;
    AsyncHandle token_;
};

// Gives each listener it creates a full count of failures of its own, wrapped around the real Asio
// listener; connections themselves are ordinary ones.
class FailingAcceptFactory : public AsioSocketFactory {
public:
    // The base is initialised first and gets a copy of the pointer; moving it there would leave
    // nothing for reactor_, which the listeners need for posting.
    FailingAcceptFactory(std::shared_ptr<AsioReactor> reactor, int failures)
        : AsioSocketFactory(reactor), reactor_(std::move(reactor)), failures_(failures) {}
    std::shared_ptr<AsyncListener> createListener(inet::AddressType family, inet::SocketType type,
                                                  int protocol) override {
        return std::make_shared<FailingListener>(
            AsioSocketFactory::createListener(family, type, protocol), reactor_, failures_);
    }

private:
    std::shared_ptr<AsioReactor> reactor_;
    int failures_;
};

// Shared setup for all the tests. The test thread may touch a server's settings or counters
// through runSync only, and a reference from startServer is good until `servers` is cleared.
class HttpServerTest : public ::testing::Test {
protected:
    // Servers go on the reactor thread, where they were made, while that thread still runs. Log
    // levels are process-wide, so they are reset here or a test that raised them would affect the
    // ones after it.
    ~HttpServerTest() override {
        reactor.runSync([this] { servers.clear(); });
        log::resetLogLevels();
    }

    // Without a factory of its own a test gets plain Asio sockets. If the port cannot be bound,
    // SocketBindError passes through runSync to the caller and `servers` is left as it was,
    // because the new server is stored last.
    HttpServer& startServer(int serverPort, std::shared_ptr<AsyncSocketFactory> sockets = nullptr) {
        if (!sockets) {
            sockets = std::make_shared<AsioSocketFactory>(reactor.reactor());
        }
        reactor.runSync([&] {
            auto server =
                std::make_unique<HttpServer>(reactor.reactor(), allocator, sockets, random,
                                             SocketAddress(inet::IPv4, "127.0.0.1", serverPort));
            server->setRequestHandler(std::make_shared<TestHandler>(reactor.reactor()));
            // The vector holds pointers, so adding another server does not move those that tests
            // already hold references to.
            servers.push_back(std::move(server));
        });
        return *servers.back();
    }
    void startServer() { startServer(port); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Sends `bytes` on one connection and collects the answer until `enough`
    // holds, the server closes or 10 s pass.
    testing::SyncSocket::Received converse(const std::string& bytes,
                                           const std::function<bool(const std::string&)>& enough) {
        // Each call opens a fresh connection, so what one conversation leaves unread or half sent
        // cannot leak into the next. The client shares the server's reactor.
        testing::SyncSocket client(
            reactor,
            AsioSocketFactory(reactor.reactor()).createSocket(inet::IPv4, inet::Stream, 0));
        EXPECT_TRUE(client.connect(SocketAddress(inet::IPv4, "127.0.0.1", port)));
        client.send(bytes);
        testing::SyncSocket::Received all;
        for (int i = 0; i < 1000 && !enough(all.bytes); ++i) {
            const auto piece = client.receive(65536, false);
            // A receive that yields nothing ends the loop with neither flag set, so closed() then
            // reports the connection as still open.
            if (!piece) {
                break;
            }
            all.bytes += piece->bytes;
            all.error = piece->error;
            all.endOfStream = piece->endOfStream;
            if (piece->endOfStream || piece->error != 0) {
                break;
            }
        }
        return all;
    }

    // Makes converse read until the server closes, for tests in which the close itself is what is
    // awaited.
    static bool never(const std::string&) { return false; }
    // A reset counts as well as an orderly end: TCP may send one when a server closes with input
    // still unread, as it can after refusing a request.
    static bool closed(const testing::SyncSocket::Received& answer) {
        return answer.endOfStream || answer.error != 0;
    }

    static testing::ProcessResult run(
        std::vector<std::string> argv,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        argv[0] = testing::findProgram(argv[0]);
        return testing::runProcess(argv, timeout);
    }

    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa". The markers used here cannot overlap themselves.
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // Declared first and so destroyed last, after everything that uses the reactor.
    testing::ReactorThread reactor;
    // The buffer size is also the limit for a request head: 4096 bytes are still served, while one
    // padded with 5000 gets 431.
    std::shared_ptr<BufferPool> allocator = std::make_shared<BufferPool>(4096);
    std::shared_ptr<PseudoRandomSource> random = std::make_shared<PseudoRandomSource>();
    // Chosen once per test, so a server restarted within a test comes back on the same port.
    int port = testing::freePort(testing::Transport::Tcp);
    std::vector<std::unique_ptr<HttpServer>> servers;
};

TEST_F(HttpServerTest, CurlReusesOneConnectionForSeveralRequests) {
    TARVO_REQUIRE_PEER("curl");
    log::setLogLevel("httpserver", log::Debug);
    testing::LogCapture capture("httpserver");
    startServer();
    // curl prints the status and the number of new connections for each transfer. The first shows
    // 1 and the rest 0, which proves that the bodiless answers and the 404 left the connection
    // usable.
    const auto result =
        run({"curl", "-s", "-w", "%{http_code} %{num_connects}\n", "-o", "/dev/null", url("/small"),
             "-o", "/dev/null", url("/nocontent"), "-o", "/dev/null", url("/notmodified"), "-o",
             "/dev/null", url("/missing"), "-o", "/dev/null", url("/small")});
    EXPECT_EQ(result.output, "200 1\n204 0\n304 0\n404 0\n200 0\n");
    // Log lines are written on the reactor thread and may come after curl has exited, so this
    // polls for the line instead of looking once.
    ASSERT_TRUE(testing::waitUntil([&] {
        for (const std::string& line : capture.texts()) {
            if (line.rfind("Connection from 127.0.0.1", 0) == 0) {
                return true;
            }
        }
        return false;
    })) << ::testing::PrintToString(capture.texts());
    size_t accepted = 0;
    for (const std::string& line : capture.texts()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        accepted += line.rfind("Accepted connection from", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 1u);
}

TEST_F(HttpServerTest, CurlChunkedUploadsComeBackWhole) {
    TARVO_REQUIRE_PEER("curl");
    startServer();
    testing::TempDir directory;
    std::string data(700000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The i / 977 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, byte
        // 1024 is 1 and byte 4096 is 4, so a lost, doubled or swapped buffer changes the result.
        data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    }
    // The stream is a temporary, closed and flushed at the end of this statement, before curl
    // opens the file.
    std::ofstream(directory.file("upload.bin"), std::ios::binary) << data;
    // The first value makes curl hold back the body for a 100 answer; the second, with nothing
    // after the colon, makes it leave the field out and send at once.
    for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
        const auto result = run({"curl", "-s", "--data-binary", "@" + directory.file("upload.bin"),
                                 "-H", "Transfer-Encoding: chunked", "-H", expect, url("/echo")});
        EXPECT_EQ(result.exitCode, 0) << expect;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 700000 bytes of
        // binary data.
        EXPECT_TRUE(result.output == data) << expect << ": " << result.output.size() << " bytes";
    }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    startServer();
    // Six requests go out in one write, mixing no body, a fixed length, HEAD, chunks and a 204.
    // The server must consume each body exactly, or the next request line would be read from the
    // wrong place.
    const std::string requests =
        "GET /small HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\nfirst!\n"
        "HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
        "GET /nocontent HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /small HTTP/1.1\r\nHost: a\r\n\r\n";
    const auto answer =
        converse(requests, [](const std::string& text) { return count(text, "HTTP/1.1 ") == 6; });
    ASSERT_EQ(count(answer.bytes, "HTTP/1.1 "), 6u) << answer.bytes;
    const std::vector<std::string> inOrder = {"200 OK",    "hello",          "200 OK", "first!\n",
                                              "200 OK",    "200 OK",         "abc",    "de",
                                              "0\r\n\r\n", "204 No Content", "200 OK", "hello"};
    // Each piece is looked for after the end of the one before, so finding them all proves the
    // order. Chunk sizes may lie between pieces, which is why "abc" and "de" are listed apart.
    size_t at = 0;
    for (const std::string& piece : inOrder) {
        const size_t found = answer.bytes.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n"
                                            << answer.bytes;
        at = found + piece.size();
    }
    // The HEAD answer has its length but no body: "hello" appears twice, not three times.
    EXPECT_EQ(count(answer.bytes, "hello"), 2u);
    // No request asked for a close, so the connection must outlive all six answers.
    EXPECT_FALSE(answer.endOfStream);
}

TEST_F(HttpServerTest, HeadOverTheBufferGets431AndClose) {
    startServer();
    const std::string padding(5000, 'x');
    const auto answer =
        converse("GET /small HTTP/1.1\r\nX-Pad: " + padding + "\r\n\r\n", &HttpServerTest::never);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << answer.bytes;
    EXPECT_TRUE(closed(answer));

    // A head that ends exactly at the buffer's last byte is served.
    std::string head = "GET /small HTTP/1.1\r\nX-Pad: ";
    // The start of the head is 28 bytes and the closing blank line takes 4, so 4064 filler bytes
    // bring it to exactly 4096.
    head += std::string(4096 - head.size() - 4, 'y') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 4096u);
    const auto served =
        converse(head, [](const std::string& text) { return text.find("hello") != text.npos; });
    EXPECT_EQ(served.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << served.bytes;
}

TEST_F(HttpServerTest, CurlHeadOverTheBufferGets431) {
    TARVO_REQUIRE_PEER("curl");
    startServer();
    // curl prints 000 when it gets no answer, so this also shows that the refusal reaches the
    // client before the close.
    const auto result = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                             "X-Pad: " + std::string(5000, 'x'), url("/small")});
    EXPECT_EQ(result.output, "431");
}

TEST_F(HttpServerTest, DoubtfulBodyFramingGets400AndClose) {
    startServer();
    // Each head leaves it unclear where the request ends, or breaks the line syntax that decides
    // it. Two Content-Length fields are refused even when they agree.
    const char* heads[] = {
        "POST /echo HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET /small HTTP/3.0\r\n\r\n",
        // A folded line would hide a framing field in the previous field's value.
        "POST /echo HTTP/1.1\r\nX: a\r\n Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "GET /small HTTP/1.1\r\nX: a\r\n\tY: b\r\n\r\n",
        "GET /small HTTP/1.1\r\n Host: a\r\n\r\n",
        // Bare line ends, all through the head or in one place only.
        "GET /small HTTP/1.1\nHost: a\n\n",
        "GET /small HTTP/1.1\r\nHost: a\n\r\n",
        "POST /echo HTTP/1.1\r\nX: a\nContent-Length: 3\r\n\r\nabc",
        "GET /small HTTP/1.1\r\nX: a\rb\r\n\r\n",
        "\r\nGET /small HTTP/1.1\r\n\r\n",
    };
    for (const char* head : heads) {
        // A valid request follows each bad one. Its "hello" would show up in the answer if the
        // server went on parsing after the refusal.
        const auto answer =
            converse(std::string(head) + "GET /small HTTP/1.1\r\n\r\n", &HttpServerTest::never);
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << head << answer.bytes;
        EXPECT_NE(answer.bytes.find("Malformed request"), std::string::npos) << head;
        // Nothing after the refusal is read as a request.
        EXPECT_EQ(answer.bytes.find("hello"), std::string::npos) << head;
        EXPECT_TRUE(closed(answer)) << head;
    }
}

// "close" among the Connection tokens, in any letter case: the answer says so and
// the connection closes after it, leaving a pipelined request unanswered. Any
// other token keeps the connection.
TEST_F(HttpServerTest, ConnectionCloseIsHonouredInAnyForm) {
    startServer();
    struct Case {
        const char* fields;
        bool closes;
    };
    // "closed" checks that whole tokens are compared and not prefixes, and the repeated field
    // checks that every Connection line is looked at.
    const Case cases[] = {
        {"Connection: close\r\n", true},
        {"connection: CLOSE\r\n", true},
        {"Connection: keep-alive, Close\r\n", true},
        {"Connection: TE,close \r\n", true},
        {"Connection: keep-alive\r\nConnection: close\r\n", true},
        {"Connection: keep-alive\r\n", false},
        {"Connection: closed\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const std::string request = std::string("GET /small HTTP/1.1\r\nHost: a\r\n") + c.fields +
                                    "\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n";
        const auto answer = converse(request, [&](const std::string& text) {
            // Two requests can give at most two "hello"s, so waiting for three keeps reading until
            // the server closes. Cases that stay open stop at the second.
            return count(text, "hello") == (c.closes ? 3u : 2u);
        });
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << c.fields << answer.bytes;
        EXPECT_EQ(count(answer.bytes, "hello"), c.closes ? 1u : 2u) << c.fields << answer.bytes;
        EXPECT_EQ(answer.bytes.find("\r\nConnection: close\r\n") != std::string::npos, c.closes)
            << c.fields << answer.bytes;
        EXPECT_EQ(closed(answer), c.closes) << c.fields;
    }
}

TEST_F(HttpServerTest, CurlWithBadContentLengthGets400) {
    TARVO_REQUIRE_PEER("curl");
    startServer();
    // A Content-Length given with -H replaces the one curl would compute, so the bad value really
    // goes out.
    const auto result = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                             "Content-Length: 5x", "-d", "hello", url("/echo")});
    EXPECT_EQ(result.output, "400");
}

TEST_F(HttpServerTest, MalformedChunkedBodyClosesTheConnection) {
    startServer();
    // "zz" is no hexadecimal chunk size. The echo may already have begun, so a clean error status
    // cannot be counted on; the test asks for a close without the final chunk, which tells a
    // client that the body is cut short.
    const auto answer =
        converse("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                 &HttpServerTest::never);
    EXPECT_TRUE(closed(answer));
    EXPECT_EQ(answer.bytes.find("0\r\n\r\n"), std::string::npos) << answer.bytes;
}

TEST_F(HttpServerTest, Http10AnswerIsPlainAndCloses) {
    startServer();
    // HTTP/1.0 has no chunked coding, so the streamed echo must go out as plain bytes whose end is
    // marked by the close.
    const auto answer =
        converse("POST /echo HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd", &HttpServerTest::never);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer.bytes;
    EXPECT_EQ(answer.bytes.find("chunked"), std::string::npos);
    EXPECT_EQ(answer.bytes.substr(answer.bytes.size() - 4), "abcd");
    // Asks for an orderly end and not closed(), because a reset would leave the client unsure that
    // it has the whole body.
    EXPECT_TRUE(answer.endOfStream);
}

TEST_F(HttpServerTest, HandlerRefusalAndThrowGetTheirReplies) {
    startServer();
    const auto missing = converse("GET /missing HTTP/1.1\r\n\r\n", [](const std::string& t) {
        return t.find("for request") != t.npos;
    });
    EXPECT_EQ(missing.bytes.rfind("HTTP/1.1 404 Not Found", 0), 0u);
    EXPECT_NE(missing.bytes.find("No handler found for request"), std::string::npos);
    const auto thrown = converse("GET /throw HTTP/1.1\r\n\r\n",
                                 [](const std::string& t) { return t.find("boom") != t.npos; });
    EXPECT_EQ(thrown.bytes.rfind("HTTP/1.1 500 Internal Server Error", 0), 0u);
    EXPECT_NE(thrown.bytes.find("Request handler threw exception: boom"), std::string::npos);
    // startServer sets no upgrade handler, so a request for a WebSocket gets a message of its own
    // instead of the usual 404 text.
    const auto upgrade =
        converse("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                 [](const std::string& t) { return t.find("for request") != t.npos; });
    EXPECT_NE(upgrade.bytes.find("No connection upgrade handler found for request"),
              std::string::npos);
}

TEST_F(HttpServerTest, LogsMaskCredentialsCookiesAndQueries) {
    log::setLogLevel("httpserver", log::Debug);
    log::setLogLevel("httpmsg", log::Debug);
    testing::LogCapture server("httpserver");
    testing::LogCapture messages("httpmsg");
    startServer();
    // The same marker is placed in the query and in three header fields, so one search of the logs
    // covers all four.
    converse(
        "GET /small?token=s3cr3t HTTP/1.1\r\nAuthorization: Basic s3cr3t\r\n"
        "Proxy-Authorization: Basic s3cr3t\r\nCookie: sid=s3cr3t\r\n\r\n",
        [](const std::string& t) { return t.find("hello") != t.npos; });
    // Waits until there are lines to check; with an empty capture the loop below would pass
    // without testing anything.
    ASSERT_TRUE(testing::waitUntil([&] { return messages.texts().size() >= 2; }));
    for (const auto* capture : {&server, &messages}) {
        for (const std::string& line : capture->texts()) {
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        }
    }
}

TEST_F(HttpServerTest, AcceptingGoesOnAfterAFailedAccept) {
    TARVO_REQUIRE_PEER("curl");
    testing::LogCapture capture("httpserver");
    // The first three accepts fail and the fourth is real. curl's connection waits in the backlog
    // meanwhile, so a server that gave up after an error would leave it to run into its 5 s limit.
    startServer(port, std::make_shared<FailingAcceptFactory>(reactor.reactor(), 3));
    const auto result = run(
        {"curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", url("/small")});
    EXPECT_EQ(result.output, "200");
    EXPECT_TRUE(capture.contains("Accept failed with error " + std::to_string(EMFILE)));
}

TEST_F(HttpServerTest, SecondLiveListenerCannotShareThePortButARestartCan) {
    startServer();
    // Puts a used connection on the port first, so that the restart below has its remains to cope
    // with.
    converse("GET /small HTTP/1.1\r\n\r\n",
             [](const std::string& t) { return t.find("hello") != t.npos; });
    // The first server is still listening, so the second bind has to fail instead of sharing
    // incoming connections between the two.
    EXPECT_THROW(startServer(port), SocketBindError);
    reactor.runSync([this] { servers.clear(); });
    // The port the probe handed out serves again at once, despite the connection
    // the old server left behind.
    startServer();
    const auto answer = converse("GET /small HTTP/1.1\r\n\r\n",
                                 [](const std::string& t) { return t.find("hello") != t.npos; });
    EXPECT_NE(answer.bytes.find("hello"), std::string::npos);
    EXPECT_TRUE(testing::portInUse(testing::Transport::Tcp, port));
}

TEST_F(HttpServerTest, ClientsThatStallAreClosedAtTheIdleDeadline) {
    HttpServer& server = startServer(port);
    // Set before any client connects, so every connection below starts under the short deadline.
    reactor.runSync([&] { server.setIdleTimeout(Duration::milliseconds(200)); });
    // Silence, a head that stops halfway, a body that never comes, and a kept
    // connection nobody uses again.
    const char* stalls[] = {
        "",
        "GET /small HTTP/1.1\r\nHost: a",
        "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        "GET /small HTTP/1.1\r\n\r\n",
    };
    for (const char* stall : stalls) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = converse(stall, &HttpServerTest::never);
        EXPECT_TRUE(closed(answer)) << stall;
        // Well under converse's own limit, so the close must come from the 200 ms deadline and not
        // from the client giving up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << stall;
    }
    // The client may see the close before the server has dropped its record of the connection,
    // hence the polling.
    EXPECT_TRUE(testing::waitUntil([&] {
        size_t open = 1;
        reactor.runSync([&] { open = server.connectionCount(); });
        return open == 0;
    }));
}

TEST_F(HttpServerTest, ClientsBeyondTheConnectionCapWaitForAFreeConnection) {
    HttpServer& server = startServer(port);
    reactor.runSync([&] { server.setMaxConnections(2); });
    AsioSocketFactory factory(reactor.reactor());
    std::vector<std::unique_ptr<testing::SyncSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<testing::SyncSocket>(
            reactor, factory.createSocket(inet::IPv4, inet::Stream, 0)));
        // All three connects succeed although the cap is two, because the kernel completes
        // handshakes for the backlog. Only the missing answer shows that the third was not
        // accepted.
        ASSERT_TRUE(clients.back()->connect(SocketAddress(inet::IPv4, "127.0.0.1", port)));
        clients.back()->send("GET /small HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 2; ++i) {
        const auto answer = clients[i]->receive(1000, false, std::chrono::seconds(5));
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_NE(answer->bytes.find("hello"), std::string::npos) << i;
    }
    // The third waits in the backlog, unanswered, until one of the others goes.
    clients[2]->startReceive(1000, false);
    // The first wait times out but leaves the receive pending, and the second wait below picks up
    // that same receive. The two served clients keep their connections open and so hold both
    // places.
    EXPECT_FALSE(clients[2]->waitReceived(std::chrono::milliseconds(300)).has_value());
    clients[0]->close();
    const auto served = clients[2]->waitReceived(std::chrono::seconds(5));
    ASSERT_TRUE(served.has_value());
    EXPECT_NE(served->bytes.find("hello"), std::string::npos);
}

// A client that closes its sending side once it has asked, while the handler
// still works, gets every answer it asked for, then the close; a body it never
// finished still fails visibly.
TEST_F(HttpServerTest, HalfClosedClientGetsItsAnswersThenTheClose) {
    startServer();
    struct Case {
        const char* requests;
        std::vector<std::string> inOrder;
        bool complete;
    };
    const Case cases[] = {
        {"GET /later HTTP/1.1\r\nHost: a\r\n\r\n", {"200 OK", "later"}, true},
        {"POST /later HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", {"200 OK", "later"}, true},
        {"GET /later HTTP/1.1\r\nHost: a\r\n\r\nGET /small HTTP/1.1\r\nHost: a\r\n\r\n",
         {"200 OK", "later", "200 OK", "hello"},
         true},
        {"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {}, false},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.requests));
        // The end of input reaches the server while /later is still pausing, so the server must
        // not take it as a reason to drop the connection.
        client.closeSending();
        const auto answer = client.read(std::chrono::seconds(5));
        EXPECT_TRUE(answer.closed) << c.requests;
        size_t at = 0;
        for (const std::string& piece : c.inOrder) {
            const size_t found = answer.bytes.find(piece, at);
            ASSERT_NE(found, std::string::npos) << c.requests << " lacks " << piece << ":\n"
                                                << answer.bytes;
            at = found + piece.size();
        }
        if (!c.complete) {
            // The echo got 3 of the 10 bytes announced. A final chunk would make that look like a
            // complete answer.
            EXPECT_EQ(answer.bytes.find("0\r\n\r\n"), std::string::npos) << answer.bytes;
        }
    }
}

// Connections that never say anything fill the cap and the backlog; a client
// that asks is still served at once, the oldest silent ones giving way.
// Deadlines stay at their defaults, so only making room can serve it in time.
TEST_F(HttpServerTest, IdleFloodAtTheCapGivesWayToAClientThatAsks) {
    constexpr size_t kCap = 4;
    // Seven silent connections: four fill the cap and three are left in the backlog, ahead of the
    // client that asks.
    constexpr size_t kFlood = kCap + 3;
    HttpServer& server = startServer(port);
    reactor.runSync([&] { server.setMaxConnections(kCap); });
    std::vector<std::unique_ptr<RawClient>> idle;
    for (size_t i = 0; i < kFlood; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Waits until the cap is really full; otherwise the client might find a free place and nothing
    // would have to give way.
    ASSERT_TRUE(testing::waitUntil([&] {
        size_t open = 0;
        reactor.runSync([&] { open = server.connectionCount(); });
        return open == kCap;
    }));
    const auto start = std::chrono::steady_clock::now();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /small HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The read may take longer than the 3 s allowed below, so a slow answer is reported as slow
    // and not as missing.
    const auto answer = client.read(std::chrono::seconds(8), [](const std::string& text) {
        return text.find("hello") != std::string::npos;
    });
    EXPECT_NE(answer.bytes.find("hello"), std::string::npos) << answer.bytes;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // One room made for each connection beyond the cap, oldest first.
    for (size_t i = 0; i < kFlood + 1 - kCap; ++i) {
        // With the asking client there are 8 connections for 4 places, so 7 + 1 - 4 = 4 must go:
        // idle[0] to idle[3]. The client and idle[4] to idle[6] remain.
        EXPECT_TRUE(idle[i]->read(std::chrono::seconds(2)).closed) << i;
    }
    EXPECT_FALSE(idle.back()->read(std::chrono::milliseconds(100)).closed);
    reactor.runSync([&] { EXPECT_LE(server.connectionCount(), kCap); });
}

// However steadily its bytes come, a head must be whole within the head
// deadline; a kept connection between requests waits for the idle deadline.
TEST_F(HttpServerTest, HeadsThatTakeTooLongAreClosedAtTheHeadDeadline) {
    HttpServer& server = startServer(port);
    reactor.runSync([&] { server.setHeadTimeout(Duration::milliseconds(300)); });
    // The head has no closing blank line, so it stays incomplete however much of it is sent. At
    // one byte per 100 ms its 55 bytes would take 5.5 s, beyond the 3 s allowed.
    const std::string trickle = "GET /small HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz";
    // One pass sends nothing and the other sends a byte at every step. A deadline that started
    // again with each byte would never end the second, since bytes come every 100 ms and the
    // deadline is 300 ms.
    for (const bool trickles : {false, true}) {
        const auto start = std::chrono::steady_clock::now();
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        bool closedByServer = false;
        for (size_t i = 0; i < trickle.size() && !closedByServer; ++i) {
            if (trickles) {
                client.send(trickle.substr(i, 1));
            }
            // Paces the sending as well as watching for the close: with nothing to read it waits
            // its full 100 ms.
            closedByServer = client.read(std::chrono::milliseconds(100)).closed;
        }
        EXPECT_TRUE(closedByServer || client.read(std::chrono::seconds(2)).closed) << trickles;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << trickles;
    }
    RawClient kept(port);
    ASSERT_TRUE(kept.send("GET /small HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto isServed = [](const std::string& text) { return text.find("hello") != text.npos; };
    EXPECT_TRUE(isServed(kept.read(std::chrono::seconds(5), isServed).bytes));
    // 800 ms is well past the head deadline, so a kept connection that has not begun a new head
    // must not be measured by it. The second request then proves that it still works.
    EXPECT_FALSE(kept.read(std::chrono::milliseconds(800)).closed);
    ASSERT_TRUE(kept.send("GET /small HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(isServed(kept.read(std::chrono::seconds(5), isServed).bytes));
}

TEST_F(HttpServerTest, WrkLoadIsServedWithoutErrors) {
    TARVO_REQUIRE_PEER("wrk");
    startServer();
    const auto result =
        run({"wrk", "-t", "2", "-c", "16", "-d", "1s", url("/small")}, std::chrono::seconds(20));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("requests in"), std::string::npos) << result.output;
    // wrk prints this line, and the one checked next, only when such errors occurred, so their
    // absence means that none were counted.
    EXPECT_EQ(result.output.find("Socket errors"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Non-2xx"), std::string::npos) << result.output;
    // At most wrk's 16 connections may remain; more would mean that the server keeps records of
    // connections beyond those opened for the load.
    reactor.runSync([this] { EXPECT_LE(servers.back()->connectionCount(), 16u); });
}

}  // namespace
}  // namespace quorvel
