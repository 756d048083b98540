// The HTTP server and its reverse proxy against nginx doing the same work, all on
// loopback with nginx as the device: small GETs from wrk through our proxy against
// wrk through nginx as a keep-alive reverse proxy, a 100 MB download with curl
// through each, and the server alone answering a fixed text against nginx
// returning the same.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/message/web_response.h"
#include "httpserver/proxy/http_reverse_proxy.h"
#include "httpserver/server/http_server.h"
#include "httpserver/server/web_request_handler.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvel;

// Decimal megabytes: exactly 100,000,000 bytes, the number curl must report for a download to
// count as complete.
constexpr uint64_t kDownloadBytes = 100ull * 1000 * 1000;
// Eight connections, one thread, two seconds. The blanks at both ends matter, since the text is
// pasted between the program path and the URL.
constexpr const char* kWrkArguments = " -c8 -t1 -d2s ";

// Sends the same five bytes that the reference nginx returns from its fixed port, so both sides
// answer with an equal body.
class FixedAnswer : public WebRequestHandler {
public:
    bool handleRequest(const std::shared_ptr<WebRequest>& request) override {
        request->createResponse(httpstatus::Ok, StringSection())->send("hello", 5);
        return true;
    }
};

// nginx as the reference: a keep-alive reverse proxy to the device on one port and
// a fixed "hello" on another, one worker like our single reactor thread.
class NginxReference {
public:
    // Picks the ports, writes a configuration around them, starts nginx and returns once both
    // ports answer, so that a benchmark never measures start-up.
    explicit NginxReference(int devicePort) {
        const std::string dir = directory_.path();
        proxyPort_ = testing::freePort(testing::Transport::Tcp);
        fixedPort_ = testing::freePort(testing::Transport::Tcp);
        // Points nginx's scratch directories into the temporary directory, as the built-in
        // defaults may not be writable for this user. For "proxy" the line reads proxy_temp_path,
        // then the directory followed by /proxy.
        std::string temps;
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            temps += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before nginx reads it. With daemon and master_process off, nginx stays a
        // single foreground process that the ChildProcess can own. Reusing device connections
        // takes three settings together: the keepalive pool, HTTP/1.1 and an empty Connection
        // header. A zero proxy_max_temp_file_size keeps large downloads from being spooled to
        // disk.
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
            << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
            << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n"
            << temps << "  upstream device { server 127.0.0.1:" << devicePort
            << "; keepalive 32; }\n"
            << "  server { listen 127.0.0.1:" << proxyPort_ << ";\n"
            << "    location / { proxy_pass http://device; proxy_http_version 1.1;\n"
            << "      proxy_set_header Connection \"\"; proxy_max_temp_file_size 0; } }\n"
            << "  server { listen 127.0.0.1:" << fixedPort_
            << "; location / { return 200 \"hello\"; } }\n}\n";
        // The -e option gives nginx a log it can write to before it has read the configuration.
        process_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{testing::findProgram("nginx"), "-p", dir, "-e",
                                     dir + "/error.log", "-c", dir + "/nginx.conf"});
        testing::waitForPort(testing::Transport::Tcp, proxyPort_);
        testing::waitForPort(testing::Transport::Tcp, fixedPort_);
    }

    int proxyPort() const { return proxyPort_; }
    int fixedPort() const { return fixedPort_; }

private:
    // Declared before process_, so it is destroyed after it, and the directory outlives the
    // process object that uses its files.
    testing::TempDir directory_;
    int proxyPort_ = 0;
    int fixedPort_ = 0;
    std::unique_ptr<testing::ChildProcess> process_;
};

// nginx as the device, our server with the reverse proxy in front of it, another
// of our servers with the fixed answer, and the nginx reference.
struct Setup {
    // Returns early, with reference still null, when the device does not start or a tool is
    // missing; ready() reports this. Both wrk and curl are required, even though each benchmark
    // uses one of them.
    explicit Setup(uint64_t fileBytes) {
        device = testing::NginxPeer::start(fileBytes);
        if (!device || testing::findProgram("wrk").empty() ||
            testing::findProgram("curl").empty()) {
            return;
        }
        reference = std::make_unique<NginxReference>(device->port());
        // The reference is already listening at this point, so its two ports are taken before
        // these are looked for.
        proxyPort = testing::freePort(testing::Transport::Tcp);
        fixedPort = testing::freePort(testing::Transport::Tcp);
        // Client, proxy and servers are all built on the reactor thread. Both servers share that
        // one reactor, as well as the buffer pool, the socket factory and the random source.
        thread.runSync([&] {
            const auto reactor = thread.reactor();
            const auto buffers = std::make_shared<BufferPool>(16384);
            const auto sockets = std::make_shared<AsioSocketFactory>(reactor);
            const auto connectors = std::make_shared<NetHttpConnectorFactory>(
                reactor, sockets, std::make_shared<AsyncSslSocketFactory>(reactor, sockets),
                std::make_shared<NetNameResolver>(reactor));
            client = std::make_shared<NetHttpClient>(reactor, buffers, connectors);
            proxy =
                std::make_shared<HttpReverseProxy>(reactor, client, device->authority(), "http");
            proxy->enableProxyBehavior(true);
            const auto random = std::make_shared<PseudoRandomSource>();
            proxyServer =
                std::make_unique<HttpServer>(reactor, buffers, sockets, random,
                                             SocketAddress(inet::IPv4, "127.0.0.1", proxyPort));
            proxyServer->setRequestHandler(proxy);
            fixedServer =
                std::make_unique<HttpServer>(reactor, buffers, sockets, random,
                                             SocketAddress(inet::IPv4, "127.0.0.1", fixedPort));
            fixedServer->setRequestHandler(std::make_shared<FixedAnswer>());
        });
    }
    // Takes things down from the outside in, on the reactor thread: the servers that accept
    // requests, then the proxy they hand them to, then the client the proxy sends through. After
    // an early return these pointers are null and the resets do nothing.
    ~Setup() {
        thread.runSync([this] {
            proxyServer.reset();
            fixedServer.reset();
            proxy.reset();
            client.reset();
        });
    }
    bool ready() const { return reference != nullptr; }

    static std::string url(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    std::unique_ptr<testing::NginxPeer> device;
    std::unique_ptr<NginxReference> reference;
    int proxyPort = 0;
    int fixedPort = 0;
    testing::ReactorThread thread;
    std::shared_ptr<NetHttpClient> client;
    std::shared_ptr<HttpReverseProxy> proxy;
    std::unique_ptr<HttpServer> proxyServer;
    std::unique_ptr<HttpServer> fixedServer;
};

// Requests per second wrk reports; 0 when it saw errors, so a failing side never
// passes for a fast one.
double wrkRate(const std::string& url) {
    const std::string output =
        testing::runCommand(testing::findProgram("wrk") + kWrkArguments + url);
    // wrk prints these lines only when it has counted such failures, so finding either one voids
    // the whole run.
    if (output.find("Non-2xx") != std::string::npos ||
        output.find("Socket errors") != std::string::npos) {
        return 0;
    }
    const size_t at = output.find("Requests/sec:");
    // Skips the 13 characters of the label, then reads the number; output without the label gives
    // 0.
    return at == std::string::npos ? 0 : std::atof(output.c_str() + at + 13);
}

// Measures both URLs one after the other in each round, so they never compete for the machine, and
// reports the mean of each. A failed run counts as 0 and pulls its mean down: 30000, 0 and 30000
// give 20000.
void compareWrk(benchmark::State& state, const std::string& ours, const std::string& reference) {
    double oursRate = 0;
    double referenceRate = 0;
    int rounds = 0;
    for (auto _ : state) {
        oursRate += wrkRate(ours);
        referenceRate += wrkRate(reference);
        ++rounds;
    }
    bench::reportRates(state, oursRate / rounds, referenceRate / rounds);
}

void BM_ProxiedSmallGetsAgainstNginxProxy(benchmark::State& state) {
    Setup setup(3000);
    // Checked before the URLs are built, because they read the port from reference, which is null
    // when setup stopped early.
    if (!setup.ready()) {
        state.SkipWithError("nginx, wrk or curl is not installed");
        return;
    }
    compareWrk(state, Setup::url(setup.proxyPort, "/small"),
               Setup::url(setup.reference->proxyPort(), "/small"));
}
BENCHMARK(BM_ProxiedSmallGetsAgainstNginxProxy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_ProxiedDownloadAgainstNginxProxy(benchmark::State& state) {
    Setup setup(kDownloadBytes);
    if (!setup.ready()) {
        state.SkipWithError("nginx, wrk or curl is not installed");
        return;
    }
    const std::string curl =
        testing::findProgram("curl") + " -s -o /dev/null -w '%{size_download}' ";
    bool complete = true;
    // Both sides go through this one function, so they run the same curl command and only the port
    // differs. One short or failed transfer clears complete for good, since later results are
    // combined with it by &&.
    const auto download = [&](int port) {
        const std::string size = testing::runCommand(curl + Setup::url(port, "/file.txt"));
        complete = complete && std::strtoull(size.c_str(), nullptr, 10) == kDownloadBytes;
    };
    bench::compareRates(
        state, static_cast<int64_t>(kDownloadBytes), [&] { download(setup.proxyPort); },
        [&] { download(setup.reference->proxyPort()); });
    // Checked after the timing, so a transfer that broke off early turns into an error instead of
    // a flattering rate.
    if (!complete) {
        state.SkipWithError("a download failed");
    }
}
BENCHMARK(BM_ProxiedDownloadAgainstNginxProxy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_FixedAnswerAgainstNginx(benchmark::State& state) {
    Setup setup(3000);
    if (!setup.ready()) {
        state.SkipWithError("nginx, wrk or curl is not installed");
        return;
    }
    // Requests go straight to the two fixed-answer ports, so the proxies and the device are
    // running but take no part in the measurement.
    compareWrk(state, Setup::url(setup.fixedPort, "/"),
               Setup::url(setup.reference->fixedPort(), "/"));
}
// Each iteration holds two wrk runs of two seconds, so three iterations take at least twelve
// seconds.
BENCHMARK(BM_FixedAnswerAgainstNginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
