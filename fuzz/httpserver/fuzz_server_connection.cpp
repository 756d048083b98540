// Plays arbitrary bytes as what a client sends to one server connection, in
// receives of a size the first byte chooses: head search, pipelining, body
// framing and decoding, and the answers of a handler that echoes bodies. The
// connection must end once the client has closed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/base/pseudo_random_source.h"
#include "foundation/base/system_time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "http/message/web_response.h"
#include "httpserver/server/http_server_connection.h"
#include "httpserver/server/web_request_handler.h"

using namespace quorvel;

namespace {

class EchoHandler : public WebRequestHandler {
public:
    explicit EchoHandler(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    // GET gets a fixed answer, while other methods have their request body piped into the
    // response. The pipeline is given the reactor, so the echo can go on after this returns.
    bool handleRequest(const std::shared_ptr<WebRequest>& request) override {
        const auto response = request->createResponse(httpstatus::Ok, StringSection());
        if (request->headers().method() == "GET") {
            response->send("hello", 5);
            return true;
        }
        connectPipeline(request->bodySource(), response->bodySink(), reactor_);
        response->start();
        return true;
    }

private:
    std::shared_ptr<Reactor> reactor_;
};

// The connection's close delegate points at this object, so it is declared outside the block that
// holds the connection.
struct Closed {
    void onClosed(HttpServerConnection*) { closed = true; }
    bool closed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // A reactor per input keeps leftover work from running during the next one; the pool and
    // random source below are shared by all inputs.
    const auto reactor = std::make_shared<AsioReactor>(std::make_shared<SystemTimeProvider>());
    static const auto buffers = std::make_shared<BufferPool>(1024);
    static const auto random = std::make_shared<PseudoRandomSource>();
    // The step runs from 1 to 200. A first byte of 2 with size 8 gives step 3 and pieces of 3, 3
    // and 1 bytes.
    const size_t step = 1 + data[0] % 200;
    const auto socket = std::make_shared<testing::ScriptedSocket>(reactor);
    for (size_t at = 1; at < size; at += step) {
        socket->feedPiece(
            std::string(reinterpret_cast<const char*>(data) + at, std::min(step, size - at)));
    }
    // The end follows the last piece, so the connection is never left waiting for more input.
    socket->endStream();
    Closed closed;
    {
        const auto handler = std::make_shared<EchoHandler>(reactor);
        const auto connection = std::make_shared<HttpServerConnection>(
            socket, reactor, random, SocketAddress(), "http", buffers, handler,
            makeDelegate<&Closed::onClosed>(&closed));
        connection->start();
        for (int turn = 0; turn < 200000 && !closed.closed; ++turn) {
            // A poll that runs out of work leaves the context stopped, and a stopped context runs
            // nothing until restarted.
            reactor->ioContext().restart();
            // poll does not block, so zero handlers with the connection still open means it has
            // stalled, perhaps with only a timer pending. The turn limit catches the opposite
            // case, work that never ends.
            if (reactor->ioContext().poll() == 0 && !closed.closed) {
                std::abort();
            }
        }
        if (!closed.closed) {
            std::abort();
        }
    }
    // The block has released its references to the connection and handler; this last pass runs
    // handlers still ready while the socket and the close flag exist.
    reactor->ioContext().restart();
    reactor->ioContext().poll();
    return 0;
}
