// A host cloud session's natives over the context's services against our cloud
// service on loopback: device connections made per (device, company), and the
// peer-to-peer permission that restarts a connection only when it changes.
#include "bridge/cloud/cloud_session_natives.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "tests/support/cloud_service_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CloudServicePeer;

constexpr auto kWait = 15s;
constexpr unsigned kNoAnswer = 1000;

class CloudSessionNativesTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER("python3");
        peer = CloudServicePeer::start();
        ASSERT_TRUE(peer);
        // No connection stays open in the context's client: one left when the loop
        // stops would keep the context's reactor alive.
        peer->command("close-after-answer");
        context->addTrustAnchors(testing::TestPki::shared().caCert());
        loop = std::thread([this] { context->run(); });
        locked([&] { session = makeCloudSession(*context, Uri(peer->loginUrl()), "", "", ""); });
    }
    void TearDown() override {
        locked([&] {
            connection.reset();
            session = {};
        });
        context->stop();
        if (loop.joinable()) {
            loop.join();
        }
    }

    // As the host's calls run: under the reactor lock, from a thread of its own.
    template <typename Function>
    void locked(Function&& function) {
        const auto reactor = context->getReactor();
        reactor->lock();
        try {
            function();
        } catch (...) {
            reactor->unlock();
            throw;
        }
        reactor->unlock();
    }

    // Starts a connect whose answer lands in `answer`.
    void startConnect() {
        locked([&] { connection->connect(owner, makeDelegate<&Answer::onDone>(&answer)); });
    }
    unsigned awaitAnswer() {
        EXPECT_TRUE(testing::waitUntil([&] { return answer.code.load() != kNoAnswer; }, kWait))
            << "the connect never answered";
        return answer.code.load();
    }

    struct Answer {
        void onDone(unsigned value) { code = value; }
        std::atomic<unsigned> code{kNoAnswer};
    };

    std::shared_ptr<NativeContext> context = std::make_shared<NativeContext>();
    std::thread loop;
    std::unique_ptr<CloudServicePeer> peer;
    CloudSessionNatives session;
    std::shared_ptr<CloudDeviceConnection> connection;
    AsyncHandle owner;
    Answer answer;
};

TEST_F(CloudSessionNativesTest, DeviceConnectionNeedsBothTheDeviceAndTheCompany) {
    const struct {
        const char* device;
        const char* company;
    } cases[] = {{"", "company-a"}, {"cam1", ""}, {"", ""}};
    for (const auto& c : cases) {
        locked([&] {
            try {
                makeCloudDeviceConnection(*context, session, c.device, c.company, true);
                ADD_FAILURE() << "made a connection for '" << c.device << "' of '" << c.company
                              << "'";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Tenant ID or device ID not supplied");
            }
        });
    }
}

// Without a service token the device login is refused: the attempt ends
// RequestFailed unless the host's change of permission cancels it first.
TEST_F(CloudSessionNativesTest, OnlyAChangedPermissionCancelsTheRunningAttempt) {
    const struct {
        bool allowIce;
        unsigned result;
    } cases[] = {{false, clouderror::Canceled}, {true, clouderror::RequestFailed}};
    // The device login is held, so the attempt is still running when the host
    // sets the permission. The cancelled attempt's request is answered before the
    // later one's, so none is still out when the context stops.
    peer->command("delay /api/device/login/cam1 2");
    for (const auto& c : cases) {
        answer.code = kNoAnswer;
        locked([&] {
            connection = makeCloudDeviceConnection(*context, session, "cam1", "company-a", true);
        });
        startConnect();
        locked([&] { setCloudAllowIce(*connection, c.allowIce); });
        EXPECT_EQ(awaitAnswer(), c.result) << "allowIce " << c.allowIce;
        locked([&] {
            EXPECT_EQ(
                std::static_pointer_cast<TeboCloudDeviceConnection>(connection)->getAllowIce(),
                c.allowIce);
            EXPECT_EQ(connection->connectionType(), cloudconn::None);
        });
    }
}

}  // namespace
}  // namespace quorvel
