/*
 * Connects in two stages: the cloud device connection is brought up first, and its answer then
 * decides which inner client carries the streaming protocol. A peer-to-peer link gives a socket
 * client on a port picked by service name; otherwise a WebSocket client is used where relaying is
 * permitted. Either way the stored completion is taken out and called by deliver(). Failures found
 * here are posted, so they do not arrive inside the device's answer.
 */
#include "cloud/connect/cloud_ryx_connect_client.h"

#include <stdexcept>

#include "cloud/connection/cloud_device_connection.h"
#include "cloud/device/cloud_device_login_session.h"
#include "foundation/log/logger.h"
#include "foundation/net/socket_address.h"
#include "foundation/reactor/reactor.h"
#include "p2p/sctp/peer_to_peer_link.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "ryx/web/web_socket_ryx_connect_client.h"

namespace quorvel {
namespace {

const Logger logger("cloudconnect");

}  // namespace

// The name is read through connection_, as the parameter has been moved from by then; this relies
// on connection_ being declared before targetName_.
CloudRyxConnectClient::CloudRyxConnectClient(std::shared_ptr<Reactor> reactor,
                                             std::shared_ptr<BufferChainAllocator> allocator,
                                             std::shared_ptr<SamplePool> samplePool,
                                             std::shared_ptr<RandomSource> random,
                                             std::shared_ptr<CloudDeviceConnection> connection,
                                             bool allowRelayed)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)),
      random_(std::move(random)),
      connection_(std::move(connection)),
      targetName_(connection_->deviceId()),
      allowRelayed_(allowRelayed) {}

CloudRyxConnectClient::~CloudRyxConnectClient() = default;

void CloudRyxConnectClient::connect(const Completion& completion) {
    completion_ = completion;
    connection_->connect(handle_, makeDelegate<&CloudRyxConnectClient::onDeviceConnected>(this));
}

void CloudRyxConnectClient::disconnect() {
    if (connection_->connectionType() == cloudconn::None) {
        connection_->disconnect();
    }
    inner_.reset();
}

void CloudRyxConnectClient::setServiceName(const std::string& name) {
    // Stored even when an inner client exists, because each attempt makes a new one that has to be
    // given the name again.
    serviceName_ = name;
    if (inner_) {
        inner_->setServiceName(name);
    }
}

// The code is ignored: success is judged from the link and the connection type as they stand now.
void CloudRyxConnectClient::onDeviceConnected(unsigned) {
    logf(logger, log::Debug, "Cloud connection attempt completed for %s", targetName_);
    inner_ = makeInnerClient();
    if (!inner_) {
        reactor_->post(handle_, [this] { deliver(nullptr); });
        return;
    }
    if (!serviceName_.empty()) {
        inner_->setServiceName(serviceName_);
    }
    // Both inner clients complete on a later turn already. A link that went down
    // meanwhile refuses the socket at once: that is a failed attempt like any other.
    try {
        inner_->connect(makeDelegate<&CloudRyxConnectClient::deliver>(this));
    } catch (const std::runtime_error& error) {
        logf(logger, log::Notice, "Connection to %s failed to start: %s", targetName_,
             error.what());
        inner_.reset();
        reactor_->post(handle_, [this] { deliver(nullptr); });
    }
}

std::shared_ptr<RyxConnectClient> CloudRyxConnectClient::makeInnerClient() {
    const auto link = connection_->peerToPeerLink();
    const auto type = connection_->connectionType();
    if (link && type == cloudconn::PeerToPeer) {
        logf(logger, log::Debug, "P2P connection established");
        // The comparison is exact and case-sensitive; an empty or unknown name gets the stream
        // port.
        const int port = serviceName_ == kPtzServiceName ? kPtzPort : kStreamPort;
        logf(logger, log::Debug, "P2P connection established, connecting to port %d", port);
        return std::make_shared<SocketRyxConnectClient>(
            reactor_, link, samplePool_, SocketAddress(inet::PointToPoint, "", port));
    }
    // Without a usable link the WebSocket runs through the relay, whatever the type
    // still reads: only a local relay session may carry it when relaying is refused.
    const auto info = connection_->loginSession()->loginInfo();
    // Missing login info counts as not local, so with relaying refused it leads to no client and
    // thus to a failed attempt.
    const bool local = info && info->local;
    if (type != cloudconn::None && (allowRelayed_ || local)) {
        logf(logger, log::Debug, "Non-P2P device connection established");
        return std::make_shared<WebSocketRyxConnectClient>(reactor_, connection_->deviceClient(),
                                                           allocator_, samplePool_, random_);
    }
    return nullptr;
}

void CloudRyxConnectClient::deliver(const std::shared_ptr<RyxConnection>& connection) {
    // The member is emptied before the call, so a handler that calls connect() at once can store
    // its next completion without having it wiped afterwards, and a stored completion is called at
    // most once.
    const Completion completion = std::exchange(completion_, Completion());
    if (completion) {
        completion(connection);
    }
}

}  // namespace quorvel
