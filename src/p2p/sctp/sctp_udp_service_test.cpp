/*
 * Checks that services share one running library and one timer, and that an association works
 * between two registered addresses. The first two tests compare the library's process-wide
 * counters before and after services come and go. The last one joins two Wire objects through the
 * address registry: a packet leaving one side is posted to the reactor and fed to the service
 * under the other side's handle. Library calls are made inside runSync, while the test thread
 * polls with waitUntil.
 */
#include "p2p/sctp/sctp_udp_service.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_address_registry.h"
#include "p2p/sctp/sctp_library.h"
#include "p2p/sctp/sctp_udp_output.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/sctp_raw_sockets.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::waitUntil;

TEST(SctpUdpServiceTest, InitialisesTheLibraryOnceAndTheLastServiceShutsItDown) {
    testing::ReactorThread reactor;
    ASSERT_FALSE(SctpLibrary::isRunning());
    // The count goes on across services, so the checks are relative to the value found here.
    const uint64_t starts = SctpLibrary::startCount();

    auto first = std::make_unique<SctpUdpService>(reactor.reactor());
    auto second = std::make_unique<SctpUdpService>(reactor.reactor());
    EXPECT_EQ(SctpLibrary::startCount(), starts + 1);
    EXPECT_TRUE(SctpLibrary::isRunning());

    // One service is left, so the library has to stay up.
    first.reset();
    EXPECT_TRUE(SctpLibrary::isRunning());
    second.reset();
    EXPECT_FALSE(SctpLibrary::isRunning());

    // A later service starts the library afresh.
    auto third = std::make_unique<SctpUdpService>(reactor.reactor());
    EXPECT_EQ(SctpLibrary::startCount(), starts + 2);
    third.reset();
    EXPECT_FALSE(SctpLibrary::isRunning());
}

TEST(SctpUdpServiceTest, ServicesShareOneTimerDrive) {
    testing::ReactorThread reactor;
    auto first = std::make_unique<SctpUdpService>(reactor.reactor());
    auto second = std::make_unique<SctpUdpService>(reactor.reactor());
    auto third = std::make_unique<SctpUdpService>(reactor.reactor());
    constexpr uint64_t kTicks = 20;

    const auto start = std::chrono::steady_clock::now();
    const uint64_t ticks = SctpLibrary::tickCount();
    ASSERT_TRUE(waitUntil([&] { return SctpLibrary::tickCount() >= ticks + kTicks; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Three drives would give these ticks in a third of the time; one drive can be
    // slow under load, never faster than its period.
    EXPECT_GE(elapsed, std::chrono::milliseconds(SctpLibrary::kTimerPeriod.totalMilliseconds() *
                                                 (kTicks - 1)));

    first.reset();
    second.reset();
    third.reset();
    // With the last service gone nothing may drive the timer any more. The delayed task lets 50 ms
    // pass on the reactor before the count is compared.
    const uint64_t stopped = SctpLibrary::tickCount();
    std::atomic<bool> later{false};
    AsyncHandle owner;
    reactor.reactor()->postDelayed(owner, Duration::milliseconds(50), [&later] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_EQ(SctpLibrary::tickCount(), stopped);
}

// A datagram path inside the process: each packet one side's association sends is
// handed to the other side's address on a later reactor turn, as a link would.
class Wire : public SctpUdpOutput {
public:
    Wire(std::shared_ptr<Reactor> reactor, SctpUdpService& service)
        : reactor_(std::move(reactor)), service_(service) {}
    // Must be called before packets flow, as output sends them to handle 0 until then.
    void connect(uint32_t peerHandle) { peerHandle_ = peerHandle; }
    // Drops the packets still on the way.
    void cut() { owner_ = AsyncHandle(); }
    int output(const void* buffer, size_t length, uint8_t, uint8_t) override {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        // The library's bytes are valid only during this call, so the queued task gets its own
        // copy.
        auto packet = std::make_shared<std::vector<uint8_t>>(bytes, bytes + length);
        // Posting keeps the library from being entered again through input while it is still
        // inside its own send.
        reactor_->post(owner_, [this, packet] {
            service_.input(peerHandle_, packet->data(), packet->size());
        });
        return 0;
    }
    SocketAddress peerAddress() override { return SocketAddress(); }

private:
    std::shared_ptr<Reactor> reactor_;
    SctpUdpService& service_;
    uint32_t peerHandle_ = 0;
    AsyncHandle owner_;
};

TEST(SctpUdpServiceTest, CarriesAnAssociationBetweenTwoRegisteredAddresses) {
    constexpr uint16_t kPort = 8887;
    const std::string message = "over AF_CONN";
    testing::ReactorThread reactor;
    auto service = std::make_unique<SctpUdpService>(reactor.reactor());
    Wire clientWire(reactor.reactor(), *service);
    Wire serverWire(reactor.reactor(), *service);
    uint32_t clientHandle = 0;
    uint32_t serverHandle = 0;
    struct socket* listener = nullptr;
    struct socket* client = nullptr;
    struct socket* accepted = nullptr;

    reactor.runSync([&] {
        // Both handles are needed first: each wire is given the other side's, and each socket is
        // opened on its own.
        clientHandle = SctpAddressRegistry::instance().add(&clientWire);
        serverHandle = SctpAddressRegistry::instance().add(&serverWire);
        clientWire.connect(serverHandle);
        serverWire.connect(clientHandle);
        listener = testing::openSctpSocket(serverHandle, kPort);
        ASSERT_EQ(usrsctp_listen(listener, 1), 0);
        client = testing::openSctpSocket(clientHandle, kPort);
        // The client connects to its own handle. In AF_CONN mode that address names the path, and
        // clientWire hands what leaves on it to serverHandle.
        testing::connectSctpSocket(client, clientHandle, kPort);
    });
    ASSERT_TRUE(waitUntil([&] {
        reactor.runSync([&] {
            // Accept is tried again on each poll until the handshake has produced a socket, which
            // is then kept.
            if (accepted == nullptr) {
                accepted = usrsctp_accept(listener, nullptr, nullptr);
            }
        });
        return accepted != nullptr;
    }));

    std::string received;
    reactor.runSync([&] {
        // Set before the first read, so that an empty socket cannot block the reactor thread.
        usrsctp_set_non_blocking(accepted, 1);
        ASSERT_EQ(usrsctp_sendv(client, message.data(), message.size(), nullptr, 0, nullptr, 0,
                                SCTP_SENDV_NOINFO, 0),
                  static_cast<ssize_t>(message.size()));
    });
    ASSERT_TRUE(waitUntil([&] {
        reactor.runSync([&] { testing::readSctpSocket(accepted, received); });
        return received.size() >= message.size();
    }));
    EXPECT_EQ(received, message);

    // Aborting closes leave no association behind, so the library can shut down.
    reactor.runSync([&] {
        for (struct socket* s : {client, accepted, listener}) {
            testing::abortSctpSocket(s);
        }
        SctpAddressRegistry::instance().remove(clientHandle);
        SctpAddressRegistry::instance().remove(serverHandle);
        // Queued packets hold a raw pointer to their wire and use the service, so they are dropped
        // before either is destroyed.
        clientWire.cut();
        serverWire.cut();
    });
    service.reset();
    EXPECT_FALSE(SctpLibrary::isRunning());
}

}  // namespace
}  // namespace quorvel
