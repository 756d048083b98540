/*
 * Sends camera movements over a connection that may be missing, and keeps what cannot go yet. A
 * movement first tries to go out directly; if that fails, its axes are merged into the held
 * values, and a lost connection is replaced on the spot. Held values leave when the connection
 * comes up or a token arrives, whichever completes the pair. The state steers all of this: sending
 * needs Connected, and only Lost lets a movement start a connection.
 */
#include "clients/ptz/ryx_ptz_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger kLog("ryxptzclient");

// Asks whether an axis is present, not whether it is nonzero: a held pan of 0.0 still counts and
// is sent.
bool holdsAnyAxis(const ryx::PtzAxes& axes) {
    return axes.pan || axes.tilt || axes.zoom;
}

}  // namespace

const char* toText(RyxPtzClient::State state) {
    switch (state) {
        case RyxPtzClient::State::Idle:
            return "Idle";
        case RyxPtzClient::State::Connecting:
            return "Connecting";
        case RyxPtzClient::State::Connected:
            return "Connected";
        case RyxPtzClient::State::Lost:
            return "Lost";
        case RyxPtzClient::State::Reconnecting:
            return "Reconnecting";
    }
    return "?";
}

RyxPtzClient::RyxPtzClient(std::shared_ptr<RyxConnectClient> connectClient, std::string cameraId)
    : connectClient_(std::move(connectClient)), cameraId_(std::move(cameraId)) {}

RyxPtzClient::~RyxPtzClient() {
    // The connection goes first: it calls back into this client until released.
    connection_.reset();
    connectClient_.reset();
}

void RyxPtzClient::startConnect() {
    if (state_ == State::Connecting || state_ == State::Connected ||
        state_ == State::Reconnecting) {
        throw std::logic_error("RyxPtzClient: Already connecting or connected");
    }
    connect(State::Connecting);
}

void RyxPtzClient::setBearerToken(const std::string& token) {
    bearerToken_ = token;
    sendHeld();
}

void RyxPtzClient::move(std::optional<double> pan, std::optional<double> tilt,
                        std::optional<double> zoom) {
    const ryx::PtzAxes axes{pan, tilt, zoom};
    // A movement without axes takes the same path: it is sent when connected, and in state Lost it
    // starts a reconnect.
    if (send(axes)) {
        return;
    }
    hold(axes);
    // A send that has just failed has already set Lost, so the same movement that discovers a dead
    // connection also starts the next one. In Idle or Connecting the movement is only held.
    if (state_ == State::Lost) {
        try {
            connect(State::Reconnecting);
        } catch (const std::exception& e) {
            // The movement stays held; the next one tries again.
            logf(kLog, log::Notice, "Failed to reconnect to RYX PTZ service %s: %s",
                 connectClient_->targetName(), e.what());
        }
    }
}

void RyxPtzClient::connect(State attempt) {
    // A connect client that failed before takes a new attempt only after reset().
    connectClient_->reset();
    connectClient_->connect(makeDelegate<&RyxPtzClient::onConnected>(this));
    // Set after connect() has returned, so an exception leaves the old state: Idle for the host's
    // attempt, Lost for a reconnect, which the next movement can then retry.
    state_ = attempt;
}

void RyxPtzClient::onConnected(const std::shared_ptr<RyxConnection>& connection) {
    if (!connection) {
        logf(kLog, log::Notice, "Failed to connect to RYX PTZ service %s",
             connectClient_->targetName());
        // A failed reconnect returns to Lost so that movements keep retrying; a failed first
        // connect returns to Idle, where only startConnect() tries again.
        state_ = state_ == State::Reconnecting ? State::Lost : State::Idle;
        return;
    }
    connection_ = connection;
    connection_->setErrorHandler([this] { onConnectionError(); });
    // Must come before sendHeld(), since send() refuses in any other state.
    state_ = State::Connected;
    logf(kLog, log::Debug, "Connected to RYX PTZ service %s", connectClient_->targetName());
    sendHeld();
}

void RyxPtzClient::onConnectionError() {
    connectionLost();
}

void RyxPtzClient::connectionLost() {
    logf(kLog, log::Notice, "Lost connection to RYX PTZ service %s, state %s",
         connectClient_->targetName(), toText(state_));
    state_ = State::Lost;
    // Released last: this may run inside the connection's own error callback, which
    // allows it.
    std::shared_ptr<RyxConnection> dead = std::move(connection_);
    connectClient_->disconnect();
}

bool RyxPtzClient::send(const ryx::PtzAxes& axes) {
    if (state_ != State::Connected || bearerToken_.empty()) {
        return false;
    }
    // The connection can be down before its error handler has run; asking here keeps the movement
    // from being handed to it.
    if (!connection_->isConnected()) {
        connectionLost();
        return false;
    }
    try {
        connection_->handleControlMessage(
            ryx::ptzMoveNotification(sequence_ + 1, cameraId_, bearerToken_, axes));
    } catch (const std::exception& e) {
        logf(kLog, log::Notice, "PTZ move not sent to %s: %s", connectClient_->targetName(),
             e.what());
        connectionLost();
        return false;
    }
    // Counted only after the connection took the message, so a failed send reuses its number:
    // after 1 went out and 2 failed, the retry is 2 again.
    ++sequence_;
    return true;
}

// Merges axis by axis: pan 0.5, then tilt 1, then pan 0.25 leaves pan 0.25 and tilt 1.
void RyxPtzClient::hold(const ryx::PtzAxes& axes) {
    if (axes.pan) {
        held_.pan = axes.pan;
    }
    if (axes.tilt) {
        held_.tilt = axes.tilt;
    }
    if (axes.zoom) {
        held_.zoom = axes.zoom;
    }
}

void RyxPtzClient::sendHeld() {
    // Held values are dropped only once they went out.
    if (holdsAnyAxis(held_) && send(held_)) {
        held_ = ryx::PtzAxes();
    }
}

}  // namespace quorvel
