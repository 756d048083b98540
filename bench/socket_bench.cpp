// Loopback throughput of the reactor's sockets against plain blocking system calls
// over the same kind of connection, measured in the same run.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "bench/loopback_pumps.h"
#include "bench/reactor_loop.h"
#include "foundation/net/asio_datagram_socket.h"
#include "foundation/net/asio_listener.h"
#include "foundation/net/asio_stream_socket.h"
#include "foundation/reactor/scoped_reactor_lock.h"

namespace {

using namespace quorvel;

constexpr size_t kChunk = 64 * 1024;
// 32 chunks of 64 KiB make 2 MiB a round. Both the reactor pair and the plain loop move this
// amount, so their times compare directly.
constexpr size_t kBytesPerRound = 32 * kChunk;
// 2000 datagrams of 256 bytes carry 512,000 payload bytes a round, but the rate is counted in
// datagrams, not bytes.
constexpr int kDatagramsPerRound = 2000;
constexpr size_t kDatagramSize = 256;

using bench::check;

// Both ends of one connection on the reactor: the sender writes 64 KiB chunks, the
// receiver reads what is there into a 64 KiB buffer, until a round's bytes are in.
class StreamPair {
public:
    explicit StreamPair(bench::ReactorLoop& loop) : loop_(loop) {
        const SocketAddress address = bench::loopback(bench::freeLoopbackPort());
        loop.sync([&] {
            listener_ = std::make_shared<AsioListener>(loop.reactor, inet::IPv4);
            listener_->bind(address);
            listener_->listen(1);
            // The accept is armed before the client connects, both in one sync call, so the
            // handler is in place when the connection arrives.
            listener_->accept(makeDelegate<&StreamPair::onAccept>(this));
            client_ = std::make_shared<AsioStreamSocket>(loop.reactor, inet::IPv4);
            client_->connect(address, makeDelegate<&StreamPair::onConnect>(this));
        });
        // The wait stands outside sync because the reactor has to be free to run onAccept. Until
        // it returns, server_ is still null and the drain pump has no socket to read from.
        check(accepted_.wait(), "accept");
        send_ = std::make_unique<bench::SendPump>(client_, kChunk);
        drain_ = std::make_unique<bench::DrainPump>(server_, kChunk);
    }
    ~StreamPair() {
        loop_.sync([&] {
            // The pumps go before the sockets they were built on, and all of it happens in a sync
            // call because the reactor uses these objects too.
            send_.reset();
            drain_.reset();
            client_.reset();
            server_.reset();
            listener_.reset();
        });
    }

    void round() {
        loop_.sync([&] {
            drain_->start(kBytesPerRound);
            send_->start(kBytesPerRound);
        });
        // Waiting for both pumps means neither is still at work when the next round starts them
        // again.
        check(drain_->done.wait() && send_->done.wait(), "stream round");
    }

private:
    // The constructor waits on the accepting side alone, so the connect result is not used.
    void onConnect(bool) {}
    void onAccept(const SocketAddress&, std::shared_ptr<AsyncSocket> socket, int) {
        // The socket is stored before the flag is set, since the waiting constructor reads server_
        // as soon as the flag lets it go.
        server_ = std::move(socket);
        accepted_.set();
    }

    bench::ReactorLoop& loop_;
    std::shared_ptr<AsioListener> listener_;
    std::shared_ptr<AsyncSocket> client_;
    std::shared_ptr<AsyncSocket> server_;
    bench::DoneFlag accepted_;
    std::unique_ptr<bench::SendPump> send_;
    std::unique_ptr<bench::DrainPump> drain_;
};

void plainStreamRound(int writer, int reader) {
    // Writing needs its own thread: the sockets block, and 2 MiB may not fit in the kernel's
    // buffers, so one thread writing everything before reading could wait forever.
    std::thread sending([writer] {
        std::vector<char> chunk(kChunk, 'x');
        for (size_t sent = 0; sent < kBytesPerRound;) {
            const ssize_t n = ::write(writer, chunk.data(), chunk.size());
            check(n > 0, "write");
            sent += static_cast<size_t>(n);
        }
    });
    std::vector<char> buffer(kChunk);
    for (size_t got = 0; got < kBytesPerRound;) {
        // A read returns whatever has arrived, often less than 64 KiB, so the loop counts bytes
        // and not calls.
        const ssize_t n = ::read(reader, buffer.data(), buffer.size());
        check(n > 0, "read");
        got += static_cast<size_t>(n);
    }
    sending.join();
}

void BM_TcpLoopbackThroughput(benchmark::State& state) {
    // Declared before the pair so that it is destroyed after it; the pair's destructor still runs
    // its cleanup through the loop.
    bench::ReactorLoop loop;
    StreamPair ours(loop);
    const auto [writer, reader] = bench::plainTcpPair();
    quorvel::bench::compareRates(
        state, kBytesPerRound, [&] { ours.round(); }, [&] { plainStreamRound(writer, reader); });
    ::close(writer);
    ::close(reader);
}
// Real time is used because much of the work runs on other threads, which the main thread's CPU
// time would not show.
BENCHMARK(BM_TcpLoopbackThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One datagram in flight, as in the reference loop: send one, then receive it.
class DatagramPingPong {
public:
    explicit DatagramPingPong(bench::ReactorLoop& loop) : loop_(loop) {
        loop.sync([&] {
            a_ = std::make_shared<AsioDatagramSocket>(loop.reactor, inet::IPv4);
            b_ = std::make_shared<AsioDatagramSocket>(loop.reactor, inet::IPv4);
            // Port 0 lets the system pick a free port, so to_ can be read only after b_ is bound.
            a_->bind(SocketAddress(inet::IPv4, inet::Loopback, 0));
            b_->bind(SocketAddress(inet::IPv4, inet::Loopback, 0));
            to_ = b_->localAddress();
        });
    }
    ~DatagramPingPong() {
        loop_.sync([&] {
            a_.reset();
            b_.reset();
        });
    }
    void round() {
        // A promise can be set only once, so each round takes a new one, and takes its future
        // before anything can complete it. The previous round left no receive pending that could
        // touch it.
        done_ = std::promise<void>();
        auto finished = done_.get_future();
        loop_.sync([&] {
            left_ = kDatagramsPerRound;
            // Sending before the receive is armed loses nothing: b_ is already bound, so the
            // kernel queues the datagram for it.
            sendNext();
            receiveNext();
        });
        finished.wait();
    }

private:
    void sendNext() {
        const ConstBuffer out[] = {{payload_.data(), payload_.size()}};
        a_->sendTo(to_, out, 1);
    }
    void receiveNext() {
        const MutableBuffer in[] = {{buffer_.data(), buffer_.size()}};
        b_->receiveFrom(in, 1, makeDelegate<&DatagramPingPong::onReceived>(this));
    }
    void onReceived(const SocketAddress&, size_t, int) {
        // The count starts at 2000: round sends the first datagram, this handler the other 1999.
        // The 2000th arrival brings it to 0 and returns without sending or arming again, which
        // leaves the sockets idle between rounds.
        if (--left_ == 0) {
            done_.set_value();
            return;
        }
        sendNext();
        receiveNext();
    }

    bench::ReactorLoop& loop_;
    std::shared_ptr<AsioDatagramSocket> a_;
    std::shared_ptr<AsioDatagramSocket> b_;
    SocketAddress to_;
    std::promise<void> done_;
    int left_ = 0;
    std::vector<char> payload_ = std::vector<char>(kDatagramSize, 'u');
    std::vector<char> buffer_ = std::vector<char>(2048);
};

void plainDatagramRound(int a, int b, const sockaddr_in& to) {
    std::vector<char> payload(kDatagramSize, 'u');
    std::vector<char> buffer(2048);
    for (int i = 0; i < kDatagramsPerRound; ++i) {
        check(::sendto(a, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to)) > 0,
              "sendto");
        sockaddr_in from{};
        // recvfrom overwrites the length with the size of the sender's address, so it is set
        // afresh for each datagram.
        socklen_t length = sizeof(from);
        check(::recvfrom(b, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &length) > 0,
              "recvfrom");
    }
}

void BM_UdpDatagramsPerSecond(benchmark::State& state) {
    bench::ReactorLoop loop;
    DatagramPingPong ours(loop);
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks one; getsockname then writes it back here, turning the
    // same variable into the destination for the sends.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(to);
    ::bind(b, reinterpret_cast<sockaddr*>(&to), length);
    ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &length);
    // With a two second limit on b, a lost datagram makes recvfrom return -1 and the check report
    // it, instead of blocking the run.
    const timeval timeout{2, 0};
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    quorvel::bench::compareRates(
        state, kDatagramsPerRound, [&] { ours.round(); }, [&] { plainDatagramRound(a, b, to); });
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_UdpDatagramsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
