#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/device/cloud_device_login_session.h"
#include "cloud/ice/ice_connect_client.h"
#include "cloud/service/cloud_error.h"
#include "foundation/base/delegate.h"
#include "p2p/sctp/peer_to_peer_link.h"

namespace quorvel::testing {

// A peer-to-peer link the test brings down by hand; its sockets come from
// `sockets` (none when empty). Reactor thread only.
class ScriptedLink : public PeerToPeerLink {
public:
    std::shared_ptr<AsyncSocket> createSocket(inet::AddressType family, inet::SocketType type,
                                              int protocol) override {
        return sockets ? sockets->createSocket(family, type, protocol) : nullptr;
    }
    std::shared_ptr<AsyncListener> createListener(inet::AddressType, inet::SocketType,
                                                  int) override {
        return nullptr;
    }
    bool isUp() const override { return up; }
    SteadyTime lastActivity() const override { return {}; }
    void setLinkDownHandler(const Delegate<void()>& handler) override { downHandler = handler; }

    // Reports the link down as the real one does: the flag first, then the handler.
    void goDown() {
        up = false;
        if (downHandler) {
            downHandler();
        }
    }

    bool up = true;
    Delegate<void()> downHandler;
    std::shared_ptr<AsyncSocketFactory> sockets;
};

// A device login the test answers by hand. Reactor thread only.
class ScriptedLoginSession : public CloudDeviceLoginSession {
public:
    explicit ScriptedLoginSession(std::string id) : id_(std::move(id)) {}
    std::shared_ptr<RelayLoginInfo> loginInfo() const override { return info; }
    bool isLoggedIn() const override { return info != nullptr; }
    void login(const AsyncHandle& owner, Completion completion) override {
        ++logins;
        waiting.push_back({owner.getStub(), std::move(completion)});
    }
    // Cancels the running login as the real session does, inside the call.
    void reset() override {
        ++resets;
        info.reset();
        finish(clouderror::Canceled, nullptr);
    }
    std::string deviceId() const override { return id_; }

    // Answers every waiting caller; the info is kept on NoError.
    void finish(unsigned code, std::shared_ptr<RelayLoginInfo> given) {
        if (code == clouderror::NoError) {
            info = given;
        }
        for (auto& caller : std::exchange(waiting, {})) {
            if (caller.first.canCall()) {
                caller.second(code, given);
            }
        }
    }
    static std::shared_ptr<RelayLoginInfo> relayInfo(bool local) {
        auto made = std::make_shared<RelayLoginInfo>();
        made->relayHost = "relay.example";
        made->local = local;
        return made;
    }

    std::shared_ptr<RelayLoginInfo> info;
    std::vector<std::pair<AsyncStub, Completion>> waiting;
    int logins = 0;
    int resets = 0;

private:
    std::string id_;
};

// ICE attempts the test ends by hand.
class ScriptedIceClient : public IceConnectClient {
public:
    void connect(const Completion& given) override { completion = given; }
    Completion completion;
};

class ScriptedIceFactory : public IceConnectClientFactory {
public:
    std::shared_ptr<IceConnectClient> create(std::shared_ptr<WebServiceClient> device) override {
        deviceClients.push_back(device);
        clients.push_back(std::make_shared<ScriptedIceClient>());
        return clients.back();
    }
    // Ends the latest attempt, on the reactor thread, as a posted outcome would.
    void finish(unsigned code, std::shared_ptr<PeerToPeerLink> link) {
        const auto completion = std::exchange(clients.back()->completion, {});
        completion(code, link);
    }
    std::vector<std::shared_ptr<WebServiceClient>> deviceClients;
    std::vector<std::shared_ptr<ScriptedIceClient>> clients;
};

}  // namespace quorvel::testing
