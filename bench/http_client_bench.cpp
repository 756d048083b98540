// The HTTP client against the usual command-line clients on the same nginx:
// small keep-alive GETs over 8 connections against wrk -c8 -t1, and a 100 MB
// download over http and over https (trusting the test CA) against curl -o /dev/null.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/test_pki.h"

namespace {

using namespace quorvel;

// Number of slots in GetLoop, and so the most GETs it has open at once. The same value is the last
// argument to the client in Setup.
constexpr int kParallel = 8;
constexpr int64_t kGetsPerRound = 4000;
// The ull suffix makes the product 64-bit: 104,857,600 bytes. This exact count is what curl's
// reported size is checked against.
constexpr uint64_t kDownloadBytes = 100ull * 1024 * 1024;

// Keeps kParallel GETs in flight until `total` have been answered; reads each
// body by discarding it.
class GetLoop {
public:
    GetLoop(std::shared_ptr<Reactor> reactor, std::shared_ptr<NetHttpClient> client,
            std::string scheme, std::string authority, std::string path)
        : reactor_(std::move(reactor)),
          client_(std::move(client)),
          scheme_(std::move(scheme)),
          authority_(std::move(authority)),
          path_(std::move(path)) {}

    // Reactor thread.
    void start(int64_t total) {
        // The total is set before the first slot starts, because next() takes from it. With a
        // total of 1, slot 0 sends the single GET and the other seven go idle at once.
        remaining_ = total;
        finished_ = false;
        for (auto& slot : slots_) {
            slot.loop = this;
            next(slot);
        }
    }
    const std::atomic<bool>& finished() const { return finished_; }
    uint64_t errors() const { return errors_; }

private:
    struct Slot {
        // Holds the response until done() lets it go. One that is already finished is counted here
        // and gets no pipeline. Otherwise the completion handler is set before the body source is
        // connected, so a body that ends quickly still finds it in place.
        void onResponse(const std::shared_ptr<WebClientResponse>& r) {
            response = r;
            if (r->isFinished()) {
                loop->done(*this);
                return;
            }
            r->setCompletionHandler(makeDelegate<&Slot::onComplete>(this));
            connectPipeline<BufferChainPtr>(r->bodySource(), sink, loop->reactor_);
        }
        void onComplete(unsigned) { loop->done(*this); }
        // A failed GET is counted and then treated like an answered one. It was taken off
        // remaining_ when sent, so errors cannot keep the loop from reaching its end.
        void onError(unsigned) {
            ++loop->errors_;
            loop->done(*this);
        }
        void onData() {
            if (sink->hasInput()) {
                sink->discard();
            }
        }
        GetLoop* loop = nullptr;
        std::shared_ptr<WebClientRequest> request;
        std::shared_ptr<WebClientResponse> response;
        std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink;
    };

    // Sends the slot's next GET or, once none remain, retires the slot. The last of the kParallel
    // slots to retire marks the loop finished, so the flag rises after the final answer and not
    // after the final send. With a total of 1, seven slots retire during start() and the eighth
    // when its download is done.
    void next(Slot& slot) {
        if (remaining_ <= 0) {
            if (++idle_ == kParallel) {
                // Release order publishes the plain errors_ count along with the flag, for a
                // thread that reads the flag with acquire order.
                finished_.store(true, std::memory_order_release);
            }
            return;
        }
        --remaining_;
        // Each request gets its own sink, and the ready callback and both handlers are bound
        // before send(), so that no event can arrive without a receiver.
        slot.sink = std::make_shared<DataSinkImpl<BufferChainPtr>>();
        slot.sink->setReadyCallback(makeDelegate<&Slot::onData>(&slot));
        slot.request = client_->createRequest(sectionOf("GET"), sectionOf(scheme_),
                                              sectionOf(authority_), sectionOf(path_));
        slot.request->setResponseHandler(makeDelegate<&Slot::onResponse>(&slot));
        slot.request->setErrorHandler(makeDelegate<&Slot::onError>(&slot));
        slot.request->send(nullptr, 0);
    }
    // Ends one exchange for the slot, whether it succeeded or failed, and starts the next. Both
    // references are dropped first, so the slot does not hold on to the old exchange while the new
    // one runs.
    void done(Slot& slot) {
        slot.response.reset();
        slot.request.reset();
        next(slot);
    }

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<NetHttpClient> client_;
    std::string scheme_;
    std::string authority_;
    std::string path_;
    // Callbacks hold raw pointers to these slots, and the slots point back to the loop, so a
    // GetLoop must stay at one address while requests are in flight.
    Slot slots_[kParallel];
    int64_t remaining_ = 0;
    int idle_ = 0;
    uint64_t errors_ = 0;
    std::atomic<bool> finished_{false};
};

enum class Scheme { Http, Https };

// nginx and our client; over https nginx presents the test CA's localhost
// certificate and the client trusts that CA.
struct Setup {
    // Leaves client null when nginx cannot be started, so callers check nginx before they call
    // run() or url(). For plain http both pki and tls stay null.
    explicit Setup(uint64_t fileBytes, Scheme over = Scheme::Http) : scheme(over) {
        const testing::TestPki* pki =
            scheme == Scheme::Https ? &testing::TestPki::shared() : nullptr;
        nginx =
            pki ? testing::NginxPeer::start(fileBytes, pki->localhostCert(), pki->localhostKey())
                : testing::NginxPeer::start(fileBytes);
        if (!nginx) {
            return;
        }
        const auto sockets = std::make_shared<AsioSocketFactory>(thread.reactor());
        std::shared_ptr<AsyncSslSocketFactory> tls;
        if (pki) {
            tls = std::make_shared<AsyncSslSocketFactory>(thread.reactor(), sockets);
            tls->loadVerifyFile(pki->caCert());
        }
        auto connectors = std::make_shared<NetHttpConnectorFactory>(
            thread.reactor(), sockets, tls, std::make_shared<NetNameResolver>(thread.reactor()));
        client = std::make_shared<NetHttpClient>(
            thread.reactor(), std::make_shared<BufferPool>(1024), connectors, 256, kParallel);
    }
    // The loop goes first because it shares ownership of the client. Both are released on the
    // reactor thread, which still runs here since members are destroyed after this body.
    ~Setup() {
        thread.runSync([this] {
            loop.reset();
            client.reset();
        });
    }
    std::string authority() const {
        return scheme == Scheme::Https ? nginx->tlsAuthority() : nginx->authority();
    }
    std::string url(const std::string& path) const {
        return (scheme == Scheme::Https ? "https://" : "http://") + authority() + path;
    }
    // Runs one batch and waits for its end. A new GetLoop per call starts with zero idle and error
    // counts, and it stays in place afterwards so that the caller can read errors().
    void run(const std::string& path, int64_t count) {
        thread.runSync([&] {
            loop = std::make_unique<GetLoop>(thread.reactor(), client,
                                             scheme == Scheme::Https ? "https" : "http",
                                             authority(), path);
            loop->start(count);
        });
        bench::waitFlag(loop->finished());
        if (loop->errors() != 0) {
            std::fprintf(stderr, "%llu requests failed\n",
                         static_cast<unsigned long long>(loop->errors()));
        }
    }

    Scheme scheme;
    std::unique_ptr<testing::NginxPeer> nginx;
    testing::ReactorThread thread;
    std::shared_ptr<NetHttpClient> client;
    std::unique_ptr<GetLoop> loop;
};

void BM_KeepAliveGetsAgainstWrk(benchmark::State& state) {
    Setup setup(100);
    const std::string wrk = testing::findProgram("wrk");
    if (!setup.nginx || wrk.empty()) {
        state.SkipWithError("nginx or wrk is not installed");
        return;
    }
    double oursSeconds = 0;
    double wrkRate = 0;
    int rounds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        setup.run("/small", kGetsPerRound);
        // Adds up wall time over the rounds. Our side does a fixed number of GETs in whatever time
        // it needs, while wrk runs for a fixed second and reports its own rate.
        oursSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string output =
            testing::runCommand(wrk + " -c8 -t1 -d1s " + setup.url("/small"));
        // The label is 13 characters long, so the number is read from just past it; atof skips the
        // blanks. "Requests/sec:  8000.50" gives 8000.5.
        const size_t at = output.find("Requests/sec:");
        wrkRate += at == std::string::npos ? 0 : std::atof(output.c_str() + at + 13);
        ++rounds;
    }
    // Three rounds of 4000 GETs in 1.5 seconds together give 12000 / 1.5 = 8000 per second.
    const double oursRate = static_cast<double>(kGetsPerRound) * rounds / oursSeconds;
    state.counters["ours_per_s"] = oursRate;
    state.counters["reference_per_s"] = wrkRate / rounds;
    state.counters["ratio"] = oursRate / (wrkRate / rounds);
}
// Real time is used because the work happens on the reactor thread and in other processes, which
// the CPU time of this thread would miss.
BENCHMARK(BM_KeepAliveGetsAgainstWrk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void downloadAgainstCurl(benchmark::State& state, Scheme scheme) {
    Setup setup(kDownloadBytes, scheme);
    const std::string curl = testing::findProgram("curl");
    if (!setup.nginx || curl.empty()) {
        state.SkipWithError("nginx or curl is not installed");
        return;
    }
    const std::string trust =
        scheme == Scheme::Https ? " --cacert " + testing::TestPki::shared().caCert() : "";
    // With -s and the body sent to /dev/null, the byte count from -w is all that curl writes to
    // standard output.
    const std::string command =
        curl + " -s" + trust + " -o /dev/null -w '%{size_download}' " + setup.url("/file.txt");
    // A download that failed early would pass for a fast one.
    bool complete = true;
    bench::compareRates(
        state, static_cast<int64_t>(kDownloadBytes),
        [&] {
            setup.run("/file.txt", 1);
            complete = complete && setup.loop->errors() == 0;
        },
        [&] {
            const std::string size = testing::runCommand(command);
            // Empty or unreadable output parses as 0, which differs from the expected size and so
            // counts as a failed download.
            complete = complete && std::strtoull(size.c_str(), nullptr, 10) == kDownloadBytes;
        });
    if (!complete) {
        state.SkipWithError("a download failed");
    }
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
    downloadAgainstCurl(state, Scheme::Http);
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HttpsDownloadAgainstCurl(benchmark::State& state) {
    downloadAgainstCurl(state, Scheme::Https);
}
BENCHMARK(BM_HttpsDownloadAgainstCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
