/*
 * Checks what the cloud client factory hands out: the kind of ICE client factory it holds, chosen
 * by the STUN server name, and a separate login session for each request. The fixture builds and
 * destroys the factory on the reactor thread through runSync. Each test must call release before
 * it ends, or the factory would go down with a local variable on the test thread.
 */
#include "cloud/connection/cloud_client_factory.h"

#include <memory>

#include <gtest/gtest.h>

#include "cloud/device/cloud_device_login_session.h"
#include "cloud/ice/dummy_ice_connect_client.h"
#include "cloud/ice/http_ice_connect_client.h"
#include "cloud/relay/http_relay_login_client.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "tests/support/ice_session_pair.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

class CloudClientFactoryTest : public ::testing::Test {
protected:
    std::unique_ptr<CloudClientFactory> make(const std::string& stunServer) {
        std::unique_ptr<CloudClientFactory> made;
        // The lambda fills a local by reference, which works because runSync returns only once it
        // has run.
        loop.runSync([&] {
            const auto& reactor = loop.reactor();
            made = std::make_unique<CloudClientFactory>(
                reactor, std::make_shared<AsioSocketFactory>(reactor), nullptr,
                std::make_shared<BufferPool>(1024),
                std::make_shared<testing::NoNameServer>(reactor),
                std::make_shared<testing::LoopbackOnlyNetworkInfo>(),
                std::make_shared<PseudoRandomSource>(), stunServer, Uri("https://cloud.example/"));
        });
        return made;
    }
    void release(std::unique_ptr<CloudClientFactory>& factory) {
        loop.runSync([&] { factory.reset(); });
    }

    testing::ReactorThread loop;
};

TEST_F(CloudClientFactoryTest, StunServerNameChoosesTheIceStack) {
    const struct {
        const char* stunServer;
        bool real;
    } cases[] = {{"", false}, {"stun.example", true}};
    for (const auto& c : cases) {
        auto factory = make(c.stunServer);
        const auto ice = factory->getIceConnectClientFactory();
        EXPECT_EQ(factory->getIceConnectClientFactory(), ice) << "one factory for the session";
        // Both casts are checked in each row, so a factory of neither kind fails too: for
        // stun.example the first must succeed and the second must give null.
        EXPECT_EQ(std::dynamic_pointer_cast<HttpIceConnectClientFactory>(ice) != nullptr, c.real)
            << c.stunServer;
        EXPECT_EQ(std::dynamic_pointer_cast<DummyIceConnectClientFactory>(ice) != nullptr, !c.real)
            << c.stunServer;
        release(factory);
    }
}

TEST_F(CloudClientFactoryTest, EveryDeviceGetsItsOwnLoginSession) {
    auto factory = make("");
    std::shared_ptr<CloudDeviceLoginSession> first, second;
    loop.runSync([&] {
        // The device id is given only here, so reading cam-3 back from a session shows that it
        // came through the relay login factory.
        auto relayLogins = std::make_shared<HttpRelayLoginClientFactory>(
            loop.reactor(), nullptr, nullptr, "tenant", "cam-3", Credentials{});
        first = factory->createDeviceLoginSession(relayLogins);
        second = factory->createDeviceLoginSession(relayLogins);
    });
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->deviceId(), "cam-3");
    // The sessions belong to the reactor thread, so their last references are dropped there,
    // before the factory goes.
    loop.runSync([&] {
        first.reset();
        second.reset();
    });
    release(factory);
}

}  // namespace
}  // namespace quorvel
