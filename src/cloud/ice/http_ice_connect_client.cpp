/*
 * Sets up a peer-to-peer link to a device: it gathers local ICE candidates, posts them to the
 * device as a session description, applies the description that comes back and runs connectivity
 * checks. Session state changes and the HTTP exchange both drive phase_, which decides which
 * events still count. A connected session is handed to a link; failures meet in fail(). Both ends
 * set Phase::Done and post one completion, so the caller is not called from inside the session or
 * the request.
 */
#include "cloud/ice/http_ice_connect_client.h"

#include <exception>
#include <vector>

#include "cloud/ice/masked_session_description.h"
#include "cloud/service/cloud_error.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/keep_alive.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/client/web_service_client.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "p2p/ice/session.h"
#include "p2p/ice/session_description.h"
#include "p2p/ice/session_factory.h"
#include "p2p/sctp/peer_to_peer_link_factory.h"
#include "p2p/stun/data_obfuscator.h"

namespace quorvel {
namespace {

const Logger logger("iceconnect");

// Indexed by the value of Phase, without a range check: the names must keep the order of that
// enum, and a new phase needs an entry at its place.
const char* phaseName(int phase) {
    static const char* const kNames[] = {"Idle", "Gathering", "Signalling", "Checking", "Done"};
    return kNames[phase];
}

}  // namespace

HttpIceConnectClient::HttpIceConnectClient(std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<BufferChainAllocator> allocator,
                                           std::shared_ptr<ice::SessionFactory> sessionFactory,
                                           std::shared_ptr<PeerToPeerLinkFactory> linkFactory,
                                           std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory,
                                           std::shared_ptr<WebServiceClient> deviceClient,
                                           Duration checksDeadline)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      sessionFactory_(std::move(sessionFactory)),
      linkFactory_(std::move(linkFactory)),
      obfuscatorFactory_(std::move(obfuscatorFactory)),
      deviceClient_(std::move(deviceClient)),
      checksDeadline_(checksDeadline) {}

// The handler captures a bare this, and the session is shared, so it could outlive the client and
// call into it.
HttpIceConnectClient::~HttpIceConnectClient() {
    if (session_) {
        session_->setStateHandler({});
    }
}

void HttpIceConnectClient::connect(const Completion& completion) {
    logf(logger, log::Notice, "Initiating connection to %s", deviceClient_->host());
    session_ = sessionFactory_->createSession(true);
    // The handler, the completion and the phase are all in place before startGathering(), so a
    // state change raised from inside that call already finds them.
    session_->setStateHandler([this] { onSessionState(); });
    session_->setGatheringCompletionDelay(kGatheringCompletionDelay);
    session_->setConnectivityTimeout(checksDeadline_);
    completion_ = completion;
    phase_ = Phase::Gathering;
    session_->startGathering();
}

void HttpIceConnectClient::onSessionState() {
    const auto state = static_cast<ice::SessionState>(session_->state());
    logf(logger, log::Spam, "Session %s in phase %s", ice::sessionStateName(state),
         phaseName(static_cast<int>(phase_)));
    if (phase_ == Phase::Done) {
        // The attempt has ended; whatever the session does now is not ours.
        return;
    }
    switch (state) {
        case ice::SessionState::Gathered:
            // Only the first Gathered counts; a repeated one in a later phase must not post a
            // second description.
            if (phase_ == Phase::Gathering) {
                sendDescription();
            }
            break;
        case ice::SessionState::Connected:
            onConnected();
            break;
        case ice::SessionState::Failed:
            logf(logger, log::Info, "ICE connection failed.");
            fail(clouderror::IceSessionFailed);
            break;
        default:
            break;
    }
}

void HttpIceConnectClient::sendDescription() {
    logf(logger, log::Info, "Finished finding candidates, contacting device");
    std::vector<int> types;
    // Offers the types this side supports; applyReply() expects the device to name at most one in
    // return.
    obfuscatorFactory_->supportedTypes(types);
    const std::string text = ice::writeSessionDescription(
        session_->localCandidates(), session_->localUfrag(), session_->localPassword(), types);
    logf(logger, log::Debug, "Sending session description:\n%s", maskedSessionDescription(text));
    phase_ = Phase::Signalling;
    // The device client's paths go to the relay as they stand: the signalling
    // service sits under its API prefix.
    const std::string path = deviceClient_->apiPrefix() + kSignallingPath;
    exchange_.request = deviceClient_->createRequest(sectionOf("POST"), sectionOf(path));
    exchange_.request->headers().addField(sectionOf("Content-Type"), sectionOf("text/plain"));
    exchange_.request->setResponseHandler(makeDelegate<&HttpIceConnectClient::onResponse>(this));
    exchange_.request->setErrorHandler(makeDelegate<&HttpIceConnectClient::onError>(this));
    // The wait for the response head and the body are limited separately, so a device that answers
    // and then stalls also ends the attempt.
    exchange_.request->setResponseTimeout(kSignallingTimeout);
    exchange_.request->setBodyTimeout(kSignallingTimeout);
    exchange_.request->send(text.data(), text.size());
}

void HttpIceConnectClient::onConnected() {
    logf(logger, log::Notice, "ICE communications established: %s <=> %s", session_->localAddress(),
         session_->remoteAddress());
    // From here the session belongs to the link, which may outlive this client. Our handler is
    // removed first, and session_ is dropped after the link is made; otherwise the destructor
    // would clear a handler set on the session by its new user.
    session_->setStateHandler({});
    auto link = linkFactory_->createLink(session_);
    session_.reset();
    phase_ = Phase::Done;
    post(clouderror::NoError, std::move(link));
}

// The network error code goes to the log only; the caller gets a cloud error, as for the other
// failures.
void HttpIceConnectClient::onError(unsigned code) {
    logf(logger, log::Notice, "Web request error: %s", neterror::toString(code));
    fail(clouderror::RequestFailed);
}

void HttpIceConnectClient::onResponse(const std::shared_ptr<WebClientResponse>& response) {
    MessageHeaders& headers = response->headers();
    // Anything but 2xx ends the attempt, so a redirect that reaches this point, such as 302, is a
    // failure too.
    if (headers.status() < 200 || headers.status() > 299) {
        logf(logger, log::Notice, "ICE connect request returned %u %s", headers.status(),
             headers.reason().view());
        fail(clouderror::BadResponse);
        return;
    }
    exchange_.response = response;
    exchange_.reader = std::make_unique<BoundedBodyReader>(
        reactor_, kMaxReplyBytes, makeDelegate<&HttpIceConnectClient::onWebDataEnd>(this));
    exchange_.reader->start(response, sectionOf("POST"));
}

void HttpIceConnectClient::onWebDataEnd(BoundedBodyReader::Outcome outcome, unsigned code) {
    // An end that arrives after the attempt has finished or moved on is ignored. This check has to
    // come before the reader is used, because releaseExchange() leaves exchange_.reader empty.
    if (!session_ || phase_ != Phase::Signalling) {
        return;
    }
    const std::string& body = exchange_.reader->text();
    if (outcome == BoundedBodyReader::Outcome::TooLarge) {
        logf(logger, log::Notice, "ICE response too big: %u", exchange_.reader->offeredSize());
        fail(clouderror::BadResponse);
        return;
    }
    // An empty body fails even when it was read without error, since it holds no description.
    if (outcome == BoundedBodyReader::Outcome::Failed || body.empty()) {
        logf(logger, log::Notice, "onWebDataEnd: Error %s, size %u", neterror::toString(code),
             body.size());
        fail(clouderror::BadResponse);
        return;
    }
    logf(logger, log::Debug, "Received remote session description:\n%s",
         maskedSessionDescription(body));
    if (!applyReply(body)) {
        fail(clouderror::BadResponse);
        return;
    }
    logf(logger, log::Info, "Got reply from device, starting connectivity checks");
    // The phase changes first, so that a state change raised inside startChecks() is seen as part
    // of the checks. If it ends the attempt there, the releaseExchange() below just finds an empty
    // exchange.
    phase_ = Phase::Checking;
    session_->startChecks();
    releaseExchange();
}

bool HttpIceConnectClient::applyReply(const std::string& body) {
    ice::SessionDescription description;
    try {
        if (!ice::parseSessionDescription(sectionOf(body), description, ice::NameTable())) {
            logf(logger, log::Notice, "onWebDataEnd: Failed to parse ICE response:\n%s",
                 maskedSessionDescription(body));
            return false;
        }
        if (description.obfuscationTypes.size() > 1) {
            logf(logger, log::Notice, "ICE response contains %u obfuscation types!",
                 description.obfuscationTypes.size());
            return false;
        }
        session_->setRemoteCandidates(description.candidates);
        session_->setRemoteCredentials(description.ufrag, description.password);
        if (description.obfuscationTypes.size() == 1) {
            session_->setObfuscator(obfuscatorFactory_->create(description.obfuscationTypes[0]));
        }
    } catch (const std::exception& error) {
        // The reader, the session and the obfuscator factory refuse what they cannot
        // use by throwing; none of it may reach the reactor.
        logf(logger, log::Notice, "onWebDataEnd: Failed to parse ICE response:\n%s (%s)",
             maskedSessionDescription(body), error.what());
        return false;
    }
    return true;
}

void HttpIceConnectClient::releaseExchange() {
    // The response may outlive its reader inside the HTTP client.
    if (exchange_.response) {
        exchange_.response->setCompletionHandler({});
    }
    // Called from inside the request or the reader: they go on a later turn.
    auto exchange = std::make_shared<Exchange>(std::move(exchange_));
    // A fresh Exchange replaces the moved one, so later events find no reader or request here. The
    // old objects, and the body text that onWebDataEnd() still refers to, last until the next
    // turn.
    exchange_ = Exchange();
    keepAliveUntilNextTurn(*reactor_, std::move(exchange));
}

// The first end wins: once the phase is Done, a late request error or session failure cannot
// report a second result. The session stays until the client goes, with its state changes ignored.
void HttpIceConnectClient::fail(unsigned code) {
    if (phase_ == Phase::Done) {
        return;
    }
    phase_ = Phase::Done;
    releaseExchange();
    post(code, nullptr);
}

// Delivers the result on a later turn. The completion is moved into a local first, so it runs once
// and survives the call even if the caller drops this client from inside it.
void HttpIceConnectClient::post(unsigned code, std::shared_ptr<PeerToPeerLink> link) {
    reactor_->post(handle_, [this, code, link = std::move(link)] {
        const Completion completion = std::exchange(completion_, Completion());
        if (completion) {
            completion(code, link);
        }
    });
}

HttpIceConnectClientFactory::HttpIceConnectClientFactory(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<BufferChainAllocator> allocator,
    std::shared_ptr<ice::SessionFactory> sessionFactory,
    std::shared_ptr<PeerToPeerLinkFactory> linkFactory,
    std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory, Duration checksDeadline)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      sessionFactory_(std::move(sessionFactory)),
      linkFactory_(std::move(linkFactory)),
      obfuscatorFactory_(std::move(obfuscatorFactory)),
      checksDeadline_(checksDeadline) {}

// Every call makes a new client with its own session and phase; only the factories, the allocator
// and the reactor are shared between attempts.
std::shared_ptr<IceConnectClient> HttpIceConnectClientFactory::create(
    std::shared_ptr<WebServiceClient> deviceClient) {
    return std::make_shared<HttpIceConnectClient>(reactor_, allocator_, sessionFactory_,
                                                  linkFactory_, obfuscatorFactory_,
                                                  std::move(deviceClient), checksDeadline_);
}

}  // namespace quorvel
