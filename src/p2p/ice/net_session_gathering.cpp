// Candidate gathering of NetSession: host candidates on every usable interface,
// server-reflexive ones from the STUN server.
#include <algorithm>
#include <stdexcept>

#include "foundation/log/logger.h"
#include "foundation/net/socket_error.h"
#include "p2p/ice/candidate_priorities.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

namespace {

// Collects the local addresses a peer might reach and leaves the session in Gathered. The STUN
// server name is resolved first, then a socket is opened on each usable IPv4 interface, and each
// socket asks the server which address it appears under. Answers are counted down in
// pendingServerRequests_; the last answer or the completion delay, whichever comes first, leads to
// finishGathering. That step computes foundations and priorities and notifies. Without a server
// address, gathering ends with the host candidates alone.
const Logger logger("icesession");

constexpr int kUdpProtocol = 17;
constexpr int kAllowFragmentation = 0;

}  // namespace

// Works once per session, since nothing here returns the state to New. The rest continues in
// onStunServerResolved when the lookup calls back.
void NetSession::startGathering() {
    if (state_ != SessionState::New) {
        throw std::logic_error("ICE session already started");
    }
    logf(logger, log::Info, "Finding candidates...");
    setState(SessionState::Gathering);
    nameResolver_->resolve(
        liveness_, StringSection(stunServerName_, 0), StringSection(),
        [this](const std::vector<SocketAddress>& addresses) { onStunServerResolved(addresses); });
}

// Takes the first IPv4 address, because the sockets opened later are IPv4 only. A failed lookup is
// not an error for the session: stunServerAddress_ stays unset and gatherCandidates does without
// reflexive candidates.
void NetSession::onStunServerResolved(const std::vector<SocketAddress>& addresses) {
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), [](const SocketAddress& a) {
        return a.addressType() == inet::IPv4;
    });
    if (ipv4 != addresses.end()) {
        // Port 0 means the lookup gave no port, so the default STUN port is filled in; an explicit
        // port is kept.
        stunServerAddress_ = ipv4->port() == 0 ? SocketAddress(*ipv4, kDefaultStunPort) : *ipv4;
        logf(logger, log::Info, "STUN server %s resolved to %s", stunServerName_,
             stunServerAddress_);
    } else {
        logf(logger, log::Notice, "Failed to resolve STUN server %s", stunServerName_);
    }
    gatherCandidates();
}

void NetSession::gatherCandidates() {
    addHostCandidates();
    // With no server to ask or no socket to ask from, no answer would ever arrive to end
    // gathering, so the end is posted here.
    if (!stunServerAddress_.isValid() || hostSessions_.empty()) {
        reactor_->post(liveness_, [this] { finishGathering(); });
        return;
    }
    const Duration rto = std::min(
        Duration(kPacingStep.totalMicroseconds() * static_cast<int64_t>(hostSessions_.size())),
        kRtoBound);
    for (const auto& host : hostSessions_) {
        auto request = std::make_shared<stun::Message>(
            stun::MessageClass::Request, stun::kMethodBinding, stunAgent_->newTransactionId());
        request->addAttribute(stun::attr::kSoftware, stun::kSoftwareName);
        logf(logger, log::Info, "Sending STUN request from %s to %s", host->socket->localAddress(),
             stunServerAddress_);
        // The handles are kept so that onGatheringDelayExpired can cancel the requests that are
        // still unanswered.
        serverRequestHandles_.push_back(stunAgent_->sendRequest(
            liveness_, request, host->socket, stunServerAddress_, rto, std::string(),
            // Weakly, so that the request does not keep the socket (and its
            // retransmissions) alive after the session is gone.
            [this, weakHost = std::weak_ptr<HostCandidateSession>(host)](
                unsigned code, std::shared_ptr<stun::Message> response, const SocketAddress& from,
                const SocketAddress& local) {
                if (const auto answered = weakHost.lock()) {
                    if (code == stun::StunAgent::kResponse) {
                        logf(logger, log::Info, "Got STUN reply from %s to %s", from, local);
                    }
                    onServerReflexiveResponse(answered, code, response);
                }
            }));
        // One count per request sent. onServerReflexiveResponse takes it back for failures as well
        // as successes, and zero means that every host has been dealt with.
        ++pendingServerRequests_;
    }
}

void NetSession::addHostCandidates() {
    std::vector<NetworkInterface> interfaces;
    localNetworkInfo_->localInterfaces(interfaces);
    // Preferences count down from 65535 in interface order, and only when a candidate was really
    // added. If the second of three interfaces cannot be opened, the first gets 65535 and the
    // third 65534, so values stay distinct without gaps.
    uint32_t preference = 0xFFFF;
    for (const NetworkInterface& networkInterface : interfaces) {
        if (!networkInterface.up || networkInterface.loopback ||
            networkInterface.address.addressType() != inet::IPv4) {
            continue;
        }
        if (addHostCandidate(networkInterface, preference)) {
            --preference;
        }
    }
}

// Opens a socket on one interface and registers it as a candidate and a host session. Nothing is
// added to the session until the socket is fully set up, so a failure leaves no half-made entry
// behind and just returns false.
bool NetSession::addHostCandidate(const NetworkInterface& networkInterface, uint32_t preference) {
    std::shared_ptr<AsyncSocket> socket;
    try {
        socket = socketFactory_->createSocket(inet::IPv4, inet::Datagram, kUdpProtocol);
        socket->bind(networkInterface.address);
        const int value = kAllowFragmentation;
        // Turns the don't-fragment option off, so that large datagrams may be fragmented on the
        // way. A failure here also gives up the interface, as it is inside the same try block.
        socket->setSockOpt(sockopt::kLevelIp, sockopt::kDontFragment, &value, sizeof(value));
    } catch (const std::exception& error) {
        // One unusable interface costs its candidate, not the session.
        logf(logger, log::Warning, "Cannot open a host candidate on %s(%s): %s",
             networkInterface.address, networkInterface.name, error.what());
        return false;
    }
    // The address is read back from the socket after binding, because an interface address with
    // port 0 gets its real port only then.
    auto candidate = std::make_shared<Candidate>(CandidateType::Host, socket->localAddress());
    candidate->localPreference = preference;
    candidate->stunServer = stunServerAddress_;
    logf(logger, log::Info, "Adding local candidate %s(%s) with preference %u", candidate->address,
         networkInterface.name, candidate->localPreference);
    localCandidates_.push_back(candidate);
    // The host session receives the STUN server's address and onStunRequest as its handler, so the
    // peer's requests on this socket reach the session. Receiving starts last, when candidate and
    // host are both in their lists.
    auto host = std::make_shared<HostCandidateSession>(
        this, candidate, socket, stunAgent_, stunServerAddress_,
        makeDelegate<&NetSession::onStunRequest>(this));
    hostSessions_.push_back(host);
    host->startReceive();
    return true;
}

void NetSession::onServerReflexiveResponse(const std::shared_ptr<HostCandidateSession>& host,
                                           unsigned code,
                                           const std::shared_ptr<stun::Message>& response) {
    // Counted down first and for every outcome. Skipping a failed answer would leave the count
    // above zero, and only the delay could then end gathering.
    --pendingServerRequests_;
    if (code != stun::StunAgent::kResponse) {
        logf(logger, log::Info, "STUN request from %s failed with code %u",
             host->candidate->address, code);
    } else if (response->messageClass() != stun::MessageClass::SuccessResponse) {
        logf(logger, log::Info, "STUN request from %s answered with error %u",
             host->candidate->address, response->errorCode());
    } else {
        const SocketAddress mapped = response->mappedAddress();
        // A mapped address equal to the host's own means there is no NAT in between, and adding it
        // would only duplicate the host candidate.
        if (mapped.isValid() && !(mapped == host->candidate->address)) {
            logf(logger, log::Info, "Adding server reflexive candidate %s with base %s", mapped,
                 host->candidate->address);
            localCandidates_.push_back(std::make_shared<Candidate>(CandidateType::ServerReflexive,
                                                                   mapped, host->candidate));
            // One reflexive candidate is enough to go on with, so the remaining servers' answers
            // get only this long. A zero delay sets no limit and waits for every request to be
            // answered or to fail.
            if (gatheringCompletionDelay_ != Duration()) {
                gatheringTimer_.start(
                    gatheringCompletionDelay_, [this] { onGatheringDelayExpired(); }, false);
            }
        }
    }
    // The cancel must come after the start above: when the last answer also adds a candidate, the
    // timer has just been started and would otherwise still fire.
    if (pendingServerRequests_ == 0) {
        gatheringTimer_.cancel();
        reactor_->post(liveness_, [this] { finishGathering(); });
    }
}

// Cancels the unanswered requests and clears their count, then finishes directly, since no further
// answer will do it.
void NetSession::onGatheringDelayExpired() {
    TaskHandle::cancelAll(serverRequestHandles_);
    pendingServerRequests_ = 0;
    finishGathering();
}

void NetSession::finishGathering() {
    if (state_ != SessionState::Gathering) {
        return;  // a late answer's post after the delay already ended gathering
    }
    logf(logger, log::Info, "Finished gathering candidates");
    setState(SessionState::Gathered);
    logf(logger, log::Info, "Process local candidates");
    // The optional evaluator sees the candidates first; foundations and priorities are worked out
    // on whatever it leaves in the list. The notification comes last so that a listener finds the
    // candidates complete.
    if (evaluator_) {
        evaluator_->evaluate(localCandidates_);
    }
    for (const auto& candidate : localCandidates_) {
        candidate->foundation = computeFoundation(*candidate);
    }
    assignPriorities(localCandidates_);
    notifyState();
}

}  // namespace quorvel::ice
