/*
 * Brings one cloud device within reach in two stages: a relay login, then an optional ICE attempt
 * for a direct link. connect queues the caller and starts or joins an attempt; onLogin and onIce
 * each decide whether to go on or to finish, and finishing goes through postCompletion to
 * complete, which answers the whole queue. disconnect is the exception and calls complete
 * directly. Replacing handle_ is what cuts off work already posted, while inProgress_ keeps a
 * second attempt from starting.
 */
#include "cloud/connection/tebo_cloud_device_connection.h"

#include <exception>

#include "cloud/device/cloud_device_client.h"
#include "cloud/device/cloud_device_login_session.h"
#include "cloud/ice/ice_connect_client.h"
#include "cloud/service/cloud_error.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/keep_alive.h"
#include "p2p/sctp/peer_to_peer_link.h"

namespace quorvel {
namespace {

const Logger logger("cloudconn");

}  // namespace

TeboCloudDeviceConnection::TeboCloudDeviceConnection(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<HttpClient> httpClient,
    std::shared_ptr<CloudDeviceLoginSession> loginSession,
    std::shared_ptr<IceConnectClientFactory> iceFactory, bool allowIce)
    : reactor_(std::move(reactor)),
      loginSession_(std::move(loginSession)),
      iceFactory_(std::move(iceFactory)),
      deviceClient_(
          std::make_shared<CloudDeviceClient>(reactor_, std::move(httpClient), loginSession_)),
      allowIce_(allowIce) {}

// The link and the ICE client are shared objects that can outlive this one, so both routes back
// are cut here; otherwise a late link-down or ICE outcome would call into a destroyed connection.
TeboCloudDeviceConnection::~TeboCloudDeviceConnection() {
    if (link_) {
        link_->setLinkDownHandler({});
    }
    if (ice_) {
        ice_->owner = nullptr;
    }
}

void TeboCloudDeviceConnection::connect(const AsyncHandle& owner,
                                        const Delegate<void(unsigned)>& handler) {
    // Queued before any branch, so complete finds the caller whichever way the attempt ends. Only
    // a stub of the owner is kept, which lets complete skip callers that have gone.
    waiting_.push_back(PendingConnect{handler, owner.getStub()});
    if (link_ && link_->isUp()) {
        logf(logger, log::Debug, "%s: Already have an ICE link, not re-connecting", deviceId());
        postCompletion(clouderror::NoError);
        return;
    }
    if (inProgress_) {
        logf(logger, log::Debug, "%s: Connection in progress, not starting a new one", deviceId());
        return;
    }
    inProgress_ = true;
    if (loginSession_->isLoggedIn()) {
        logf(logger, log::Debug, "%s: Already logged in, completing request", deviceId());
        // Skips the login but not the later turn: onLogin either posts its completion or starts
        // ICE, so the handler does not run inside connect.
        onLogin(clouderror::NoError, loginSession_->loginInfo());
        return;
    }
    logf(logger, log::Debug, "%s: Starting new login attempt", deviceId());
    try {
        loginSession_->login(handle_,
                             [this](unsigned code, const std::shared_ptr<RelayLoginInfo>& info) {
                                 onLogin(code, info);
                             });
    } catch (...) {
        inProgress_ = false;
        // Takes back exactly the entry pushed above, because the exception already tells this
        // caller that the attempt failed.
        waiting_.pop_back();
        throw;
    }
}

void TeboCloudDeviceConnection::onLogin(unsigned code,
                                        const std::shared_ptr<RelayLoginInfo>& info) {
    if (code != clouderror::NoError || !info) {
        logf(logger, log::Notice, "Login complete result %s", clouderror::toString(code));
        postCompletion(code);
        return;
    }
    if (iceState_ == IceState::Unavailable || info->local || !allowIce_) {
        postCompletion(clouderror::NoError);
        return;
    }
    ice_ = std::make_shared<IceAttempt>();
    ice_->owner = this;
    ice_->client = iceFactory_->create(deviceClient_);
    // The outcome goes to the attempt, not straight to the connection, so clearing the attempt's
    // owner is enough to stop it.
    ice_->client->connect(makeDelegate<&IceAttempt::onIce>(ice_.get()));
}

void TeboCloudDeviceConnection::onIce(unsigned code, const std::shared_ptr<PeerToPeerLink>& link) {
    if (!ice_) {
        // The attempt was cancelled after the client had posted its outcome.
        return;
    }
    if (code != clouderror::NoError || !link) {
        logf(logger, log::Notice, "ICE attempt failed with code %s", clouderror::toString(code));
        // IceSessionFailed still counts as success, since the relay login works, and ICE is not
        // tried again. Another code, such as RequestFailed, goes to the callers and leaves the
        // next connect free to try ICE.
        if (code == clouderror::IceSessionFailed) {
            iceState_ = IceState::Unavailable;
            postCompletion(clouderror::NoError);
        } else {
            iceState_ = IceState::NoResult;
            postCompletion(code);
        }
        return;
    }
    iceState_ = IceState::Established;
    link_ = link;
    link_->setLinkDownHandler(makeDelegate<&TeboCloudDeviceConnection::dropLink>(this));
    postCompletion(clouderror::NoError);
}

void TeboCloudDeviceConnection::postCompletion(unsigned code) {
    // inProgress_ stays set until the post runs, so a caller arriving in between joins waiting_
    // and gets the same code.
    reactor_->post(handle_, [this, code] { complete(code); });
}

void TeboCloudDeviceConnection::complete(unsigned code) {
    // The queue is emptied and the flag cleared before any handler runs, so a handler may call
    // connect again and start a fresh attempt without being answered by this loop.
    auto waiting = std::exchange(waiting_, {});
    inProgress_ = false;
    // The ICE client may be the caller of this completion's post; it goes on a
    // later turn with the rest of what this turn let go, and whatever it still
    // reports no longer reaches this connection, which may be gone by then.
    if (ice_) {
        ice_->owner = nullptr;
        keepAliveUntilNextTurn(*reactor_, std::exchange(ice_, nullptr));
    }
    // Every caller hears once, whatever an earlier one throws; the first failure
    // goes on to whoever completed us once all have heard.
    std::exception_ptr failure;
    for (const auto& caller : waiting) {
        if (!caller.owner.canCall()) {
            continue;
        }
        try {
            caller.handler(code);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void TeboCloudDeviceConnection::disconnect() {
    // Whatever the cancelled attempt has posted, and the login's answer to it, must
    // not reach an attempt started later.
    handle_ = AsyncHandle();
    // Must follow the new handle_: dropLink posts the release of the link under it, and a post
    // under the old one would be dropped.
    dropLink();
    loginSession_->reset();
    if (inProgress_) {
        // Runs the handlers inside disconnect. A second disconnect finds inProgress_ false and
        // answers nobody again.
        complete(clouderror::Canceled);
    }
}

void TeboCloudDeviceConnection::dropLink() {
    if (!link_) {
        return;
    }
    link_->setLinkDownHandler({});
    retiredLinks_.push_back(std::exchange(link_, nullptr));
    iceState_ = IceState::NoResult;
    reactor_->post(handle_, [this] { retiredLinks_.clear(); });
}

cloudconn::CloudConnectionType TeboCloudDeviceConnection::connectionType() {
    // A held link counts even when isUp is already false, until its handler runs dropLink;
    // peerToPeerLink is stricter and also asks isUp.
    if (link_ && allowIce_) {
        return cloudconn::PeerToPeer;
    }
    const auto info = loginSession_->loginInfo();
    if (!info) {
        return cloudconn::None;
    }
    return info->local ? cloudconn::Local : cloudconn::Relayed;
}

std::shared_ptr<WebServiceClient> TeboCloudDeviceConnection::deviceClient() {
    return deviceClient_;
}

std::shared_ptr<PeerToPeerLink> TeboCloudDeviceConnection::peerToPeerLink() {
    if (link_ && link_->isUp() && allowIce_) {
        return link_;
    }
    return nullptr;
}

std::string TeboCloudDeviceConnection::deviceId() {
    return loginSession_->deviceId();
}

}  // namespace quorvel
