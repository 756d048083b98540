#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clients/control/ptz_move_notification.h"
#include "clients/ptz/ptz_client.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

// Steers one camera through the device's PTZ service: each movement goes out as
// one PtzMove notification with the camera id and the host's bearer token.
// Movements asked for before the connection is up or the token is known are held
// back, one value per axis (the latest wins), and go out as one movement as soon as
// both are there.
//
// The client watches its connection: once it fails, no movement is handed to it
// again. The next movement is held back and starts a new connection, which sends
// it when it is up; a failed reconnect is tried again on the movement after.
// Reactor thread only (the host bridge calls under the reactor lock); the client is
// the only owner of its connect client, so no completion outlives it.
class RyxPtzClient final : public PtzClient {
public:
    enum class State {
        Idle,          // not started, or the host's connect failed
        Connecting,    // the host's connect is under way
        Connected,     // a live connection
        Lost,          // the connection failed, or a reconnect did
        Reconnecting,  // a movement's reconnect is under way
    };

    // Does not connect.
    RyxPtzClient(std::shared_ptr<RyxConnectClient> connectClient, std::string cameraId);
    ~RyxPtzClient() override;
    RyxPtzClient(const RyxPtzClient&) = delete;
    RyxPtzClient& operator=(const RyxPtzClient&) = delete;

    // Starts a connection attempt. Throws std::logic_error "RyxPtzClient: Already
    // connecting or connected" while one is under way or up; exceptions of the
    // connect client reach the caller with the state unchanged.
    void startConnect();
    // Sends what is held back once connected. An empty token holds movements back.
    void setBearerToken(const std::string& token);
    void move(std::optional<double> pan, std::optional<double> tilt,
              std::optional<double> zoom) override;

    State state() const { return state_; }

private:
    void connect(State attempt);
    void onConnected(const std::shared_ptr<RyxConnection>& connection);
    void onConnectionError();
    void connectionLost();
    // Hands one movement to a live connection; false when it cannot go now.
    bool send(const ryx::PtzAxes& axes);
    void hold(const ryx::PtzAxes& axes);
    void sendHeld();

    std::shared_ptr<RyxConnectClient> connectClient_;
    const std::string cameraId_;
    std::shared_ptr<RyxConnection> connection_;
    State state_ = State::Idle;
    std::string bearerToken_;
    ryx::PtzAxes held_;
    // Movements handed to a connection so far; the last one's sequence number.
    uint32_t sequence_ = 0;
};

const char* toText(RyxPtzClient::State state);

}  // namespace quorvel
