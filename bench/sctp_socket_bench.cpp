// Bytes per second through one SctpUdpSocket pair over two of our ICE sessions on
// loopback, against two references: bare usrsctp AF_CONN sockets whose packets are
// handed across inside the process (no UDP, no ICE: a ceiling), and bare usrsctp
// endpoints whose packets go out one per datagram on real loopback UDP sockets, as
// the ICE data path frames them (the same work as ours); and the heap allocations
// per datagram of ours. Also our sockets on a path that loses 5% of the packets
// against the same without loss.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/udp.hpp>

#include "bench/allocation_counter.h"
#include "bench/bench_ratio.h"
#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_address_registry.h"
#include "p2p/sctp/sctp_ice_session_link.h"
#include "p2p/sctp/sctp_link_timing.h"
#include "p2p/sctp/sctp_udp_output.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_raw_sockets.h"

namespace quorvel {
namespace {

constexpr size_t kRoundBytes = 4 * 1024 * 1024;
constexpr uint16_t kPort = 8887;
constexpr auto kRoundDeadline = std::chrono::seconds(30);

// Hands each packet to the other address on a later reactor turn, losing the
// given share of them (the same ones in every run).
class Wire : public SctpUdpOutput {
public:
    Wire(std::shared_ptr<Reactor> reactor, SctpUdpService& service, unsigned lossPercent = 0)
        : reactor_(std::move(reactor)), service_(service), lossPercent_(lossPercent) {}
    void connect(uint32_t peer) { peer_ = peer; }
    int output(const void* buffer, size_t length, uint8_t, uint8_t) override {
        if (lossPercent_ != 0 && random_() % 100 < lossPercent_) {
            return 0;
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        auto packet = std::make_shared<std::vector<uint8_t>>(bytes, bytes + length);
        reactor_->post(owner_,
                       [this, packet] { service_.input(peer_, packet->data(), packet->size()); });
        return 0;
    }
    SocketAddress peerAddress() override { return SocketAddress(); }

private:
    std::shared_ptr<Reactor> reactor_;
    SctpUdpService& service_;
    const unsigned lossPercent_;
    std::minstd_rand random_{1};
    uint32_t peer_ = 0;
    AsyncHandle owner_;
};

// One end of the UDP reference: each packet the library sends goes out at once as
// one datagram on a loopback UDP socket, and each datagram read is handed to the
// library as this end's input, on the reactor thread.
class UdpWire : public SctpUdpOutput {
public:
    UdpWire(boost::asio::io_context& io, SctpUdpService& service)
        : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          service_(service) {}
    boost::asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }
    // `self` is the handle the library knows this end by.
    void start(uint32_t self, const boost::asio::ip::udp::endpoint& peer) {
        self_ = self;
        peer_ = peer;
        readMore();
    }
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    int output(const void* buffer, size_t length, uint8_t, uint8_t) override {
        boost::system::error_code error;
        socket_.send_to(boost::asio::buffer(buffer, length), peer_, 0, error);
        return 0;
    }
    SocketAddress peerAddress() override { return SocketAddress(); }

private:
    void readMore() {
        socket_.async_receive(boost::asio::buffer(buffer_),
                              [this](const boost::system::error_code& error, size_t bytes) {
                                  if (error) {
                                      return;
                                  }
                                  service_.input(self_, buffer_.data(), bytes);
                                  readMore();
                              });
    }

    boost::asio::ip::udp::socket socket_;
    SctpUdpService& service_;
    boost::asio::ip::udp::endpoint peer_;
    uint32_t self_ = 0;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
};

// One round of ours: the whole buffer sent, read as it arrives.
class SocketRound {
public:
    SocketRound(SctpUdpSocket& from, SctpUdpSocket& to) : from_(from), to_(to) {}
    void start() {
        received_ = 0;
        const ConstBuffer all{data_.data(), data_.size()};
        from_.send(&all, 1, makeDelegate<&SocketRound::onSent>(this));
        readMore();
    }
    bool done() const { return received_.load() >= data_.size(); }

private:
    void readMore() {
        const MutableBuffer into{buffer_.data(), buffer_.size()};
        to_.receive(&into, 1, false, makeDelegate<&SocketRound::onReceived>(this));
    }
    void onSent(size_t, int) {}
    void onReceived(size_t bytes, int error, bool endOfStream) {
        received_ += bytes;
        if (error == 0 && !endOfStream && received_.load() < data_.size()) {
            readMore();
        }
    }

    SctpUdpSocket& from_;
    SctpUdpSocket& to_;
    std::vector<uint8_t> data_ = std::vector<uint8_t>(kRoundBytes, 0x5a);
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
    std::atomic<size_t> received_{0};
};

// One round of the reference: bare sockets pumped on every upcall.
class RawRound {
public:
    RawRound(std::shared_ptr<Reactor> reactor, struct socket* from, struct socket* to)
        : reactor_(std::move(reactor)), from_(from), to_(to) {
        usrsctp_set_upcall(from_, &RawRound::upcall, this);
        usrsctp_set_upcall(to_, &RawRound::upcall, this);
    }
    ~RawRound() {
        usrsctp_set_upcall(from_, nullptr, nullptr);
        usrsctp_set_upcall(to_, nullptr, nullptr);
    }
    void start() {
        sent_ = 0;
        received_ = 0;
        pump();
    }
    bool done() const { return received_.load() >= kRoundBytes; }

private:
    static void upcall(struct socket*, void* self, int) {
        auto* round = static_cast<RawRound*>(self);
        round->reactor_->post(round->owner_, [round] { round->pump(); });
    }
    void pump() {
        while (sent_ < kRoundBytes) {
            const size_t length = std::min<size_t>(kRoundBytes - sent_, 64 * 1024);
            const ssize_t n = usrsctp_sendv(from_, data_.data() + sent_, length, nullptr, 0,
                                            nullptr, 0, SCTP_SENDV_NOINFO, 0);
            if (n <= 0) {
                break;
            }
            sent_ += static_cast<size_t>(n);
        }
        for (;;) {
            socklen_t fromLength = 0;
            socklen_t infoLength = 0;
            unsigned int infoType = 0;
            int flags = 0;
            const ssize_t n = usrsctp_recvv(to_, buffer_.data(), buffer_.size(), nullptr,
                                            &fromLength, nullptr, &infoLength, &infoType, &flags);
            if (n <= 0) {
                break;
            }
            received_ += static_cast<size_t>(n);
        }
    }

    std::shared_ptr<Reactor> reactor_;
    struct socket* from_;
    struct socket* to_;
    std::vector<uint8_t> data_ = std::vector<uint8_t>(kRoundBytes, 0x5a);
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
    size_t sent_ = 0;
    std::atomic<size_t> received_{0};
    AsyncHandle owner_;
};

struct socket* acceptOn(testing::ReactorThread& loop, struct socket* listener) {
    struct socket* accepted = nullptr;
    if (!testing::waitOnLoop(loop, [&] {
            accepted = usrsctp_accept(listener, nullptr, nullptr);
            return accepted != nullptr;
        })) {
        throw std::runtime_error("no association");
    }
    return accepted;
}

template <typename Round>
void runRound(testing::ReactorThread& loop, Round& round) {
    loop.runSync([&] { round.start(); });
    if (!testing::waitUntil(
            [&] { return round.done(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(kRoundDeadline))) {
        throw std::runtime_error("round did not finish");
    }
}

uint64_t packetsIn(testing::ReactorThread& loop) {
    sctpstat stats{};
    loop.runSync([&] { usrsctp_get_stat(&stats); });
    return stats.sctps_inpackets;
}

// One more round of ours, after the measured ones (the steady state), counting
// every operator new on the reactor thread, where the sockets, the links, the ICE
// sessions and the library all run (not the harness's own waiting), against the
// SCTP packets both ends took in.
double allocationsPerDatagram(testing::ReactorThread& loop, SocketRound& round) {
    const uint64_t before = packetsIn(loop);
    loop.runSync([] {
        bench::resetAllocationCount();
        bench::countAllocationsOnThisThread(true);
    });
    runRound(loop, round);
    loop.runSync([] { bench::countAllocationsOnThisThread(false); });
    const uint64_t datagrams = packetsIn(loop) - before;
    return datagrams == 0
               ? 0.0
               : static_cast<double>(bench::allocationCount()) / static_cast<double>(datagrams);
}

// Ours over two ICE sessions, and a bare usrsctp pair over `Link` (Wire or UdpWire)
// beside it on the same reactor thread.
template <typename Link>
void compareWithBarePair(benchmark::State& state) {
    testing::ReactorThread loop;
    testing::IceSessionPair sessions(loop);
    if (!sessions.connect()) {
        state.SkipWithError("ICE sessions did not connect");
        return;
    }
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<SctpIceSessionLink> clientLink, serverLink;
    std::shared_ptr<SctpUdpSocket> client, server;
    std::unique_ptr<Link> left, right;
    uint32_t leftHandle = 0, rightHandle = 0;
    struct socket *listener = nullptr, *rawListener = nullptr, *rawClient = nullptr;
    loop.runSync([&] {
        service = std::make_shared<SctpUdpService>(loop.reactor());
        clientLink =
            std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlling);
        serverLink =
            std::make_shared<SctpIceSessionLink>(loop.reactor(), service, sessions.controlled);
        listener = testing::openSctpSocket(serverLink->handle(), kPort);
        usrsctp_listen(listener, 1);
        client = clientLink->createSctpSocket(inet::PointToPoint);
        client->connect(SocketAddress(inet::PointToPoint, std::string(), kPort), {});

        if constexpr (std::is_same_v<Link, UdpWire>) {
            left = std::make_unique<UdpWire>(loop.reactor()->ioContext(), *service);
            right = std::make_unique<UdpWire>(loop.reactor()->ioContext(), *service);
        } else {
            left = std::make_unique<Wire>(loop.reactor(), *service);
            right = std::make_unique<Wire>(loop.reactor(), *service);
        }
        leftHandle = SctpAddressRegistry::instance().add(left.get());
        rightHandle = SctpAddressRegistry::instance().add(right.get());
        if constexpr (std::is_same_v<Link, UdpWire>) {
            left->start(leftHandle, right->localEndpoint());
            right->start(rightHandle, left->localEndpoint());
        } else {
            left->connect(rightHandle);
            right->connect(leftHandle);
        }
        rawListener = testing::openSctpSocket(rightHandle, kPort);
        usrsctp_listen(rawListener, 1);
        rawClient = testing::openSctpSocket(leftHandle, kPort);
        testing::connectSctpSocket(rawClient, leftHandle, kPort);
    });
    struct socket* accepted = acceptOn(loop, listener);
    struct socket* rawAccepted = acceptOn(loop, rawListener);
    std::unique_ptr<SocketRound> ours;
    std::unique_ptr<RawRound> reference;
    loop.runSync([&] {
        server = std::make_shared<SctpUdpSocket>(loop.reactor(), accepted, serverLink->handle());
        usrsctp_set_non_blocking(rawAccepted, 1);
        ours = std::make_unique<SocketRound>(*client, *server);
        reference = std::make_unique<RawRound>(loop.reactor(), rawClient, rawAccepted);
    });

    bench::compareRates(
        state, kRoundBytes, [&] { runRound(loop, *ours); }, [&] { runRound(loop, *reference); });
    state.counters["allocations_per_datagram"] = allocationsPerDatagram(loop, *ours);

    loop.runSync([&] {
        ours.reset();
        reference.reset();
        client.reset();
        server.reset();
        for (struct socket* s : {listener, rawListener, rawClient, rawAccepted}) {
            testing::abortSctpSocket(s);
        }
        SctpAddressRegistry::instance().remove(leftHandle);
        SctpAddressRegistry::instance().remove(rightHandle);
        if constexpr (std::is_same_v<Link, UdpWire>) {
            left->close();
            right->close();
        }
    });
    // The closed sockets' cancelled reads complete on the loop before the ends go.
    loop.runSync([] {});
    loop.runSync([&] {
        left.reset();
        right.reset();
        clientLink.reset();
        serverLink.reset();
        service.reset();
    });
}

void BM_SctpSocketPairOverIceAgainstBareAfConn(benchmark::State& state) {
    compareWithBarePair<Wire>(state);
}
BENCHMARK(BM_SctpSocketPairOverIceAgainstBareAfConn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SctpSocketPairOverIceAgainstBareUdp(benchmark::State& state) {
    compareWithBarePair<UdpWire>(state);
}
BENCHMARK(BM_SctpSocketPairOverIceAgainstBareUdp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two of our sockets, one association, over a pair of wires that lose
// `lossPercent` of the packets each way; the accepting end is a bare socket with
// our timing, as a listener of ours would give it.
class WiredSocketPair {
public:
    WiredSocketPair(testing::ReactorThread& loop, SctpUdpService& service, unsigned lossPercent)
        : loop_(loop) {
        struct socket* listener = nullptr;
        loop.runSync([&] {
            left_ = std::make_shared<Wire>(loop.reactor(), service, lossPercent);
            right_ = std::make_shared<Wire>(loop.reactor(), service, lossPercent);
            leftHandle_ = SctpAddressRegistry::instance().add(left_.get());
            rightHandle_ = SctpAddressRegistry::instance().add(right_.get());
            left_->connect(rightHandle_);
            right_->connect(leftHandle_);
            listener = testing::openSctpSocket(rightHandle_, kPort);
            SctpLinkTiming::apply(listener);
            usrsctp_listen(listener, 1);
            client_ = std::make_shared<SctpUdpSocket>(loop.reactor(), leftHandle_, left_);
            client_->connect(SocketAddress(inet::PointToPoint, std::string(), kPort), {});
        });
        listener_ = listener;
        struct socket* accepted = acceptOn(loop, listener);
        loop.runSync([&] {
            server_ = std::make_shared<SctpUdpSocket>(loop.reactor(), accepted, rightHandle_);
            round = std::make_unique<SocketRound>(*client_, *server_);
        });
    }
    ~WiredSocketPair() {
        loop_.runSync([&] {
            round.reset();
            client_.reset();
            server_.reset();
            testing::abortSctpSocket(listener_);
            SctpAddressRegistry::instance().remove(leftHandle_);
            SctpAddressRegistry::instance().remove(rightHandle_);
        });
    }

    std::unique_ptr<SocketRound> round;

private:
    testing::ReactorThread& loop_;
    std::shared_ptr<Wire> left_, right_;
    uint32_t leftHandle_ = 0, rightHandle_ = 0;
    struct socket* listener_ = nullptr;
    std::shared_ptr<SctpUdpSocket> client_, server_;
};

void BM_SctpSocketsAtFivePercentLossAgainstNoLoss(benchmark::State& state) {
    testing::ReactorThread loop;
    std::shared_ptr<SctpUdpService> service;
    loop.runSync([&] { service = std::make_shared<SctpUdpService>(loop.reactor()); });
    {
        WiredSocketPair lossy(loop, *service, 5);
        WiredSocketPair clean(loop, *service, 0);
        bench::compareRates(
            state, kRoundBytes, [&] { runRound(loop, *lossy.round); },
            [&] { runRound(loop, *clean.round); });
    }
    loop.runSync([&] { service.reset(); });
}

BENCHMARK(BM_SctpSocketsAtFivePercentLossAgainstNoLoss)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
