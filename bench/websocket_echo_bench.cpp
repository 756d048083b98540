// Echo round trips through our WebSocket client (upgraded through the HTTP client)
// against the npm ws client, both talking to the same ws echo server in the same
// run; 100-byte and 64 KiB binary messages.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/http_web_socket_connector.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/message/uri.h"
#include "http/testing/websocket_test_peer.h"
#include "http/websocket/websocket.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/run_process.h"

namespace quorvel {
namespace {

// Given both to EchoLoop::run and to the Node script; the rate calculation assumes the two make
// the same number of trips.
constexpr int kRoundTrips = 2000;

const std::string kNodeBench = std::string(TARVO_SOURCE_DIR) + "/tools/node/ws_echo_bench.js";

// Sends one message, waits for its echo and repeats, all on the reactor thread.
class EchoLoop {
public:
    // The buffer has one byte more than the message: a 100-byte echo is received into 101 bytes.
    EchoLoop(WebSocket& webSocket, size_t size)
        : webSocket_(webSocket), payload_(size, 'Z'), buffer_(size + 1, '\0') {}

    // Call on the reactor thread with a count of at least 1, since the first message goes out
    // before left_ is tested. The flag is reset before that send, so a wait afterwards sees this
    // run's end. A failure is not cleared and carries over to later runs.
    void run(int count) {
        left_ = count;
        done.reset();
        sendOne();
    }
    bench::DoneFlag done;
    std::atomic<bool> failed{false};

private:
    // The receive is requested at once, without waiting for onSent; the echo's arrival is what
    // drives the loop. payload_ is a member, so its bytes outlive this call while the send is in
    // progress.
    void sendOne() {
        received_ = 0;
        webSocket_.startMessage(websocket::Binary);
        const ConstBuffer region{payload_.data(), payload_.size()};
        webSocket_.send(&region, 1, true, makeDelegate<&EchoLoop::onSent>(this));
        receiveMore();
    }
    // Only records an error and never clears an earlier one; the end of a run is signalled from
    // onReceived.
    void onSent(size_t, int error) { failed = failed || error != 0; }
    void receiveMore() {
        // Each receive writes from the start of the buffer again, so a message that comes in
        // pieces overwrites itself. The content is not compared.
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        webSocket_.receive(&region, 1, makeDelegate<&EchoLoop::onReceived>(this));
    }
    void onReceived(size_t bytes, websocket::MessageType, bool endOfMessage, int error,
                    bool closed) {
        if (error != 0 || closed) {
            failed = true;
            done.set();
            return;
        }
        received_ += bytes;
        // An echo may take several receives, and only its last piece counts as a trip. With a
        // count of 2, the first echo leaves 1 and sends again; the second leaves 0 and sets done.
        if (!endOfMessage) {
            receiveMore();
        } else if (--left_ > 0) {
            sendOne();
        } else {
            done.set();
        }
    }

    WebSocket& webSocket_;
    std::string payload_;
    std::string buffer_;
    size_t received_ = 0;
    int left_ = 0;
};

// Carries the connector's result from the reactor thread to the waiting benchmark thread. The
// socket is stored before the flag is set, so the waiter finds it there.
struct Connected {
    void onConnected(const std::shared_ptr<WebSocket>& result) {
        webSocket = result;
        done.set();
    }
    std::shared_ptr<WebSocket> webSocket;
    bench::DoneFlag done;
};

void BM_EchoOursVersusWsClient(benchmark::State& state) {
    using testing::WebSocketEchoPeer;
    using testing::WebSocketPeerKind;
    if (!WebSocketEchoPeer::missing(WebSocketPeerKind::NodeWs).empty()) {
        state.SkipWithError("node with the npm ws package is missing");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    WebSocketEchoPeer peer(WebSocketPeerKind::NodeWs);
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";

    // Declared before the client, the connector and the socket holder, so it is destroyed after
    // them.
    testing::ReactorThread thread;
    std::shared_ptr<NetHttpClient> client;
    std::shared_ptr<HttpWebSocketConnector> connector;
    Connected connected;
    thread.runSync([&] {
        // The lambda is called on the spot so that the plain and the TLS path share one socket
        // factory.
        client = std::make_shared<NetHttpClient>(
            thread.reactor(), std::make_shared<BufferPool>(1024), [&] {
                auto sockets = std::make_shared<AsioSocketFactory>(thread.reactor());
                return std::make_shared<NetHttpConnectorFactory>(
                    thread.reactor(), sockets,
                    std::make_shared<AsyncSslSocketFactory>(thread.reactor(), sockets),
                    std::make_shared<NetNameResolver>(thread.reactor()));
            }());
        connector = std::make_shared<HttpWebSocketConnector>(
            thread.reactor(), client, std::make_shared<PseudoRandomSource>(), Uri(url));
        connector->connect(makeDelegate<&Connected::onConnected>(&connected));
    });
    // The wait happens off the reactor thread, which has to stay free to run the callback. A set
    // flag is not enough, as the result may be null.
    if (!connected.done.wait(std::chrono::seconds(5)) || !connected.webSocket) {
        state.SkipWithError("the WebSocket upgrade failed");
        return;
    }
    EchoLoop loop(*connected.webSocket, size);

    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // This call only starts the loop; the wait below lasts until the final echo.
        thread.runSync([&] { loop.run(kRoundTrips); });
        if (!loop.done.wait(std::chrono::seconds(60))) {
            state.SkipWithError("an echo loop did not finish");
            break;
        }
        oursSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        // Runs after our loop has finished, so the two clients do not compete for the echo server.
        const testing::ProcessResult reference =
            testing::runProcess({testing::findProgram("node"), kNodeBench, url,
                                 std::to_string(size), std::to_string(kRoundTrips)},
                                std::chrono::seconds(60));
        // The script's output is read as its elapsed seconds. Text without a number gives 0, so
        // the exit code is checked as well.
        referenceSeconds += std::atof(reference.output.c_str());
        if (loop.failed || reference.exitCode != 0) {
            state.SkipWithError("an echo loop failed");
            break;
        }
    }
    const double trips = static_cast<double>(kRoundTrips) * static_cast<double>(state.iterations());
    // Three iterations make 6000 trips; 1.5 seconds in total would be reported as 4000 a second.
    bench::reportRates(state, trips / oursSeconds, trips / referenceSeconds);
    // Released on the reactor thread, users before what they use: the socket, the connector, then
    // the client. The echo loop still holds a reference to the socket and must not run after this.
    thread.runSync([&] {
        connected.webSocket.reset();
        connector.reset();
        client.reset();
    });
}
BENCHMARK(BM_EchoOursVersusWsClient)->Arg(100)->Arg(64 * 1024)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
