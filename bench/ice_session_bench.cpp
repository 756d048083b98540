// Datagrams over a nominated ICE pair between two of our sessions on loopback,
// against a bare sendto/recvfrom loop of the same sizes, one datagram in flight in
// both; and the heap allocations each datagram of ours costs.
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/reactor_loop.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/net/asio_socket_factory.h"
#include "p2p/ice/ice_session_manager.h"
#include "p2p/stun/net_stun_agent.h"

namespace {

// Builds two sessions on a reactor, lets them gather, swaps their credentials and candidates, and
// runs checks until both report connected. The benchmark thread then starts each round and blocks
// on a promise, while the receive handler keeps the round going by sending the next datagram.
// Session calls made from the benchmark thread go through loop.sync. The counter below is
// process-wide, so it is read just before and just after a round of ours, which keeps the plain
// socket loop out of the figure.
std::atomic<uint64_t> allocations{0};

}  // namespace

// The default array and nothrow forms forward here, so they are counted as well. Relaxed order is
// enough because the counter guards no other data.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
// These are the replacements of the operator new above, which takes from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

using namespace quorvel;
using namespace quorvel::ice;

constexpr int kDatagramsPerRound = 2000;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// 127.0.0.1 presented as an ordinary adapter, so that the sessions gather on it.
class LoopbackAsAdapter : public LocalNetworkInfo {
public:
    void localInterfaces(std::vector<NetworkInterface>& interfaces) override {
        NetworkInterface entry;
        entry.name = "bench";
        entry.address = SocketAddress(inet::IPv4, "127.0.0.1", 0);
        entry.up = true;
        interfaces.push_back(entry);
    }
    NetworkInterface interfaceFor(inet::AddressType) override { return {}; }
};

class NoStunServer : public NameResolver {
public:
    explicit NoStunServer(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
    // The empty answer is posted rather than given inside the call, so the caller has returned
    // from resolve before its callback runs. The lambda holds its own copy of the callback, since
    // the reference may be gone by then.
    void resolve(const AsyncHandle& owner, const StringSection&, const StringSection&,
                 const Callback& callback) override {
        reactor_->post(owner, [callback] { callback({}); });
    }

private:
    std::shared_ptr<Reactor> reactor_;
};

// Gives the other session Candidate objects of its own, so that neither changes one its peer
// holds. Fields other than these four keep what the constructor gives them.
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

// Two sessions nominated on loopback; a round sends datagrams from one to the
// other, the next one leaving when the previous one has been delivered.
class ConnectedPair {
public:
    ConnectedPair(bench::ReactorLoop& loop, size_t size) : loop_(loop), payload_(size, 'u') {
        loop.sync([&] {
            const auto& reactor = loop.reactor;
            auto random = std::make_shared<PseudoRandomSource>();
            agent_ = std::make_shared<stun::NetStunAgent>(reactor->timeProvider(), random);
            manager_ = std::make_shared<IceSessionManager>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), agent_,
                std::make_shared<LoopbackAsAdapter>(), std::make_shared<NoStunServer>(reactor),
                random, "none");
            a_ = manager_->createSession(true);
            b_ = manager_->createSession(false);
            a_->startGathering();
            b_->startGathering();
        });
        // The next step reads the local candidates, so both sides must have finished gathering.
        // The wait stays outside sync to leave the reactor free to make progress between polls.
        waitFor(SessionState::Gathered);
        loop.sync([&] {
            a_->setRemoteCredentials(b_->localUfrag(), b_->localPassword());
            a_->setRemoteCandidates(copyOf(b_->localCandidates()));
            b_->setRemoteCredentials(a_->localUfrag(), a_->localPassword());
            b_->setRemoteCandidates(copyOf(a_->localCandidates()));
            // Both sides hold the other's credentials and candidates before either starts its
            // checks.
            b_->startChecks();
            a_->startChecks();
        });
        waitFor(SessionState::Connected);
        // The delegate holds a bare `this`, so this object must stay in place while the session
        // can still deliver.
        loop.sync([&] { b_->setReceiveHandler(makeDelegate<&ConnectedPair::onReceived>(this)); });
    }
    ~ConnectedPair() {
        // Releases everything on the reactor, the sessions before the manager that made them and
        // the agent last.
        loop_.sync([&] {
            a_.reset();
            b_.reset();
            manager_.reset();
            agent_.reset();
        });
    }

    void round() {
        // A promise can be fulfilled only once, so each round needs a new one, with its future
        // taken before the first send.
        done_ = std::promise<void>();
        auto finished = done_.get_future();
        loop_.sync([&] {
            left_ = kDatagramsPerRound;
            a_->send(payload_.data(), payload_.size());
        });
        finished.wait();
    }

private:
    // Polls up to 500 times, 10 ms apart, so it gives up after about 5 s. Both sessions must show
    // exactly this state in the same poll.
    void waitFor(SessionState state) {
        for (int i = 0; i < 500; ++i) {
            bool reached = false;
            loop_.sync([&] {
                reached = a_->state() == static_cast<int>(state) &&
                          b_->state() == static_cast<int>(state);
            });
            if (reached) {
                return;
            }
            ::usleep(10'000);
        }
        throw std::runtime_error("sessions did not reach their state");
    }

    void onReceived(const void*, size_t) {
        // With 2000 datagrams, round() sends the first and this handler the other 1999; the 2000th
        // delivery brings the count to zero and ends the round instead of sending.
        if (--left_ == 0) {
            done_.set_value();
            return;
        }
        a_->send(payload_.data(), payload_.size());
    }

    bench::ReactorLoop& loop_;
    std::vector<char> payload_;
    std::shared_ptr<stun::NetStunAgent> agent_;
    std::shared_ptr<IceSessionManager> manager_;
    std::shared_ptr<Session> a_;
    std::shared_ptr<Session> b_;
    std::promise<void> done_;
    int left_ = 0;
};

void plainDatagramRound(int a, int b, const sockaddr_in& to, size_t size) {
    std::vector<char> payload(size, 'u');
    std::vector<char> buffer(4096);
    for (int i = 0; i < kDatagramsPerRound; ++i) {
        check(::sendto(a, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to)) > 0,
              "sendto");
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        check(::recvfrom(b, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &length) > 0,
              "recvfrom");
    }
}

void BM_IceNominatedPairDatagrams(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    bench::ReactorLoop loop;
    ConnectedPair ours(loop, size);
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `to` is still zero, so bind picks a free one and getsockname writes it back,
    // making `to` the destination for the sends.
    socklen_t length = sizeof(to);
    ::bind(b, reinterpret_cast<sockaddr*>(&to), length);
    ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &length);
    // A datagram that never arrives makes recvfrom fail after 2 s, and check then throws instead
    // of blocking forever.
    const timeval timeout{2, 0};
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    ours.round();  // warm-up: buffers reach their size
    uint64_t oursAllocations = 0;
    uint64_t oursDatagrams = 0;
    quorvel::bench::compareRates(
        state, kDatagramsPerRound,
        [&] {
            const uint64_t before = allocations.load(std::memory_order_relaxed);
            ours.round();
            // Allocations on both threads count, including the promise round() makes anew, which
            // is spread over 2000 datagrams. A round with 4000 allocations would add 2 per
            // datagram.
            oursAllocations += allocations.load(std::memory_order_relaxed) - before;
            oursDatagrams += kDatagramsPerRound;
        },
        [&] { plainDatagramRound(a, b, to, size); });
    state.counters["allocations_per_datagram"] =
        static_cast<double>(oursAllocations) / static_cast<double>(oursDatagrams);
    ::close(a);
    ::close(b);
}
// The arguments are payload bytes. Real time is used because the reactor does much of the work
// while the benchmark thread sleeps.
BENCHMARK(BM_IceNominatedPairDatagrams)
    ->Arg(64)
    ->Arg(1200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
