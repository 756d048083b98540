// The PTZ client over a socket connect client against the simulated device on
// loopback TCP: what the camera receives, and what happens when it drops the line.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ptz/ryx_ptz_client.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/black_hole_listener.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::Control;
using testing::device::DeviceSimulator;
using testing::device::ReceivedObject;
using Parameters = std::map<std::string, std::string>;

// Upper limit handed to the waits on the loop and on the device.
constexpr auto kWait = 10s;

// The PtzMove notifications connection `index` of the device received, in order.
std::vector<Control> movesOn(const DeviceSimulator& device, int index) {
    // Decodes the whole record again on every call, so a waiting caller sees movements that
    // arrived since its last look. Objects that do not decode, other control codes and other
    // connections are passed over. Connections count from 0.
    std::vector<Control> moves;
    for (const ReceivedObject& object : device.received().objects("ctrl")) {
        const auto control = testing::device::decodeControl(object.bytes);
        if (object.connection == index && control && control->code == testing::device::kPtzMove) {
            moves.push_back(*control);
        }
    }
    return moves;
}

// The complete parameter map expected for one movement. The tests compare whole maps, so an axis
// that was not asked for fails them just as a missing one does: for pan alone the map has exactly
// three entries.
Parameters movement(const Parameters& axes) {
    Parameters result = axes;
    result["cameraId"] = "camera-3";
    result["bearerToken"] = "bearer-xyz";
    return result;
}

class PtzDeviceTest : public ::testing::Test {
protected:
    PtzDeviceTest() {
        // The client may only be used on the reactor thread, so it is built there and not on the
        // test's thread.
        loop.runSync([&] {
            ptz = std::make_unique<RyxPtzClient>(
                std::make_shared<SocketRyxConnectClient>(
                    loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()),
                    std::make_shared<BufferPool>(1024),
                    SocketAddress(inet::IPv4, device.host(), device.port())),
                "camera-3");
        });
    }
    ~PtzDeviceTest() override {
        // The client goes on the loop's thread while the loop still exists; the members declared
        // before it, the loop and the device, are destroyed after this body.
        loop.runSync([&] { ptz.reset(); });
        testing::drainLoop(loop);
    }

    bool waitForState(RyxPtzClient::State state) {
        // The state is a plain member written on the loop, so it is read there too.
        return testing::waitOnLoop(
            loop, [&] { return ptz->state() == state; }, kWait);
    }

    bool waitForMoves(int connection, size_t count) {
        // Waits for at least this many; tests that need an exact number check the size afterwards.
        return testing::waitUntil([&] { return movesOn(device, connection).size() >= count; },
                                  kWait);
    }

    DeviceSimulator device;
    testing::ReactorThread loop;
    std::unique_ptr<RyxPtzClient> ptz;
};

TEST_F(PtzDeviceTest, CameraReceivesEachMovementWithCameraTokenAndAxes) {
    loop.runSync([&] {
        ptz->move(0.5, std::nullopt, std::nullopt);  // held until connected with a token
        ptz->startConnect();
        ptz->setBearerToken("bearer-xyz");
    });
    ASSERT_TRUE(waitForState(RyxPtzClient::State::Connected));
    // The client turns Connected and sends the held pan within one callback on the loop, so once
    // the wait has seen Connected, this movement can only be the second.
    loop.runSync([&] { ptz->move(std::nullopt, -0.25, 0.1); });
    ASSERT_TRUE(waitForMoves(0, 2));

    const std::vector<Control> moves = movesOn(device, 0);
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_EQ(moves.size(), 2u);
    for (const Control& move : moves) {
        EXPECT_EQ(move.kind, testing::device::kNotification);
        EXPECT_EQ(move.status, testing::device::kOk);
    }
    // The client's counter starts at 0 and a movement carries the counter plus one.
    EXPECT_EQ(moves[0].sequence, 1u);
    EXPECT_EQ(moves[0].parameters, movement({{"pan", "0.5"}}));
    EXPECT_EQ(moves[1].sequence, 2u);
    // Axes travel as text with enough digits to restore the double: -0.25 is exact in binary and
    // stays short, 0.1 is not and shows 17 significant digits.
    EXPECT_EQ(moves[1].parameters, movement({{"tilt", "-0.25"}, {"zoom", "0.10000000000000001"}}));
    EXPECT_TRUE(device.received().faults().empty());
}

TEST_F(PtzDeviceTest, DroppedConnectionIsNoticedAndTheNextMovementGoesOverANewOne) {
    // With no movement held, neither the token nor the connection sends anything, so the pan below
    // is the first message.
    loop.runSync([&] {
        ptz->setBearerToken("bearer-xyz");
        ptz->startConnect();
    });
    ASSERT_TRUE(waitForState(RyxPtzClient::State::Connected));
    loop.runSync([&] { ptz->move(0.5, std::nullopt, std::nullopt); });
    ASSERT_TRUE(waitForMoves(0, 1));

    const auto first = device.waitForConnection(0, kWait);
    ASSERT_TRUE(first);
    first->close();
    // The next movement has to wait until the client has noticed the loss; handed over earlier, it
    // could still be written to the closed connection and be gone.
    ASSERT_TRUE(waitForState(RyxPtzClient::State::Lost));

    // In state Lost this tilt is held and starts the reconnect, then goes out as the first message
    // of connection 1. The zoom after it finds the client connected and is sent directly.
    loop.runSync([&] { ptz->move(std::nullopt, 0.75, std::nullopt); });
    ASSERT_TRUE(device.waitForConnection(1, kWait));
    ASSERT_TRUE(waitForMoves(1, 1));
    loop.runSync([&] { ptz->move(std::nullopt, std::nullopt, 3.0); });
    ASSERT_TRUE(waitForMoves(1, 2));

    // Nothing went into the dropped connection, and no sequence number was spent there.
    EXPECT_EQ(movesOn(device, 0).size(), 1u);
    const std::vector<Control> moves = movesOn(device, 1);
    ASSERT_EQ(moves.size(), 2u);
    // The numbering belongs to the client and not to the connection: pan took 1 on the first
    // connection, so tilt gets 2 and zoom 3 on the second.
    EXPECT_EQ(moves[0].sequence, 2u);
    EXPECT_EQ(moves[0].parameters, movement({{"tilt", "0.75"}}));
    EXPECT_EQ(moves[1].sequence, 3u);
    EXPECT_EQ(moves[1].parameters, movement({{"zoom", "3"}}));
    // The first connection and one reconnect; the zoom did not open a third.
    EXPECT_EQ(device.connectionCount(), 2u);
}

// An address that never answers the connect ends the attempt at the connect
// deadline instead of leaving the client connecting for minutes.
TEST(PtzBlackHoleTest, ConnectToAnAddressThatNeverAnswersFailsAtTheDeadline) {
    testing::BlackHoleListener hole;
    testing::ReactorThread loop;
    std::unique_ptr<RyxPtzClient> ptz;
    loop.runSync([&] {
        auto client = std::make_shared<SocketRyxConnectClient>(
            loop.reactor(), std::make_shared<AsioSocketFactory>(loop.reactor()),
            std::make_shared<BufferPool>(1024),
            SocketAddress(inet::IPv4, "127.0.0.1", hole.port()));
        // Set before the attempt starts, and far below the 5 s the test waits, so reaching Idle in
        // time shows that this deadline ended the attempt.
        client->setConnectDeadline(Duration::milliseconds(300));
        ptz = std::make_unique<RyxPtzClient>(client, "camera-3");
        ptz->startConnect();
        EXPECT_EQ(ptz->state(), RyxPtzClient::State::Connecting);
    });
    // Idle and not Lost, because the attempt that failed was the host's own connect and not a
    // reconnect.
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return ptz->state() == RyxPtzClient::State::Idle; }, 5s));
    // Released on the loop, as the client is reactor thread only; leaving it to the end of the
    // scope would destroy it on the test's thread.
    loop.runSync([&] { ptz.reset(); });
}

}  // namespace
}  // namespace quorvel
