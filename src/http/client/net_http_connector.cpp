/*
 * Runs one client connect as a chain of asynchronous steps, each started by the completion of the
 * step before: name lookup, TCP, then for https a CONNECT exchange when a proxy is used, and the
 * TLS handshake. The steps share socket_, step_ and the deadline; a step first records itself in
 * step_, because the timeout picks its error code from there. Success, failure and timeout meet in
 * completeConnect, which takes the handler out before calling it, so one connect reports at most
 * once. The factory keeps the settings and applies them to a connector when it makes it, so a
 * later change does not reach connectors already handed out.
 */
#include "http/client/net_http_connector.h"

#include <sstream>
#include <stdexcept>

#include "foundation/log/logger.h"
#include "foundation/net/async_socket.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/net/name_resolver.h"
#include "foundation/tls/secure_socket.h"
#include "foundation/tls/secure_socket_wrapper.h"
#include "http/auth/web_client_authenticator.h"
#include "http/client/connect_reply.h"
#include "http/client/net_error.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"
#include "platform/net/socket_numbers.h"

namespace quorvel {

namespace {

const Logger kLog("httpconnector");

constexpr int kTcpProtocol = 6;
// The colon is included so that this can be appended directly to a bare host: camera becomes
// camera:443.
constexpr const char* kDefaultTlsPort = ":443";

std::string addressText(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// The last colon separates a port unless it lies inside the brackets of an IPv6 literal. In [::1]
// the last colon is at index 2, before the bracket at 4, so there is no port; in [::1]:8443 it is
// at 5, so there is one. An empty string has no colon and returns before front() is called.
bool hasPort(const std::string& authority) {
    const size_t colon = authority.rfind(':');
    return colon != std::string::npos && (authority.front() != '[' || colon > authority.find(']'));
}

// The name the server's certificate must carry: the authority without its port,
// and an IPv6 literal without its brackets.
std::string expectedHost(const std::string& authority) {
    // The text starts after the opening bracket, so its length is close - 1: for [::1]:443 the
    // bracket closes at 4 and three characters, ::1, are returned. Without a closing bracket the
    // rest of the string is taken.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

const Duration NetHttpConnector::kConnectTimeout = Duration::seconds(30);

const char* toString(NetHttpConnector::Step step) {
    switch (step) {
        case NetHttpConnector::Step::Idle:
            return "Idle";
        case NetHttpConnector::Step::Resolving:
            return "Resolving";
        case NetHttpConnector::Step::OpeningTcp:
            return "OpeningTcp";
        case NetHttpConnector::Step::AwaitingConnectReply:
            return "AwaitingConnectReply";
        case NetHttpConnector::Step::TlsHandshake:
            return "TlsHandshake";
        case NetHttpConnector::Step::Done:
            return "Done";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new step lacks its case.
    return "?";
}

// The reactor is used only to build the deadline timer. The reply buffer is allocated once and
// reused by a second CONNECT attempt; replyCount_ says how much of it is valid.
NetHttpConnector::NetHttpConnector(std::shared_ptr<Reactor> reactor,
                                   std::shared_ptr<AsyncSocketFactory> socketFactory,
                                   std::shared_ptr<SecureSocketWrapper> tls,
                                   std::shared_ptr<NameResolver> resolver)
    : socketFactory_(std::move(socketFactory)),
      tls_(std::move(tls)),
      resolver_(std::move(resolver)),
      reply_(std::make_unique<std::array<char, kReplyBufferBytes>>()),
      deadline_(reactor) {}

// Logs before assigning, since the message needs both the old and the new step. The order of steps
// is not checked here, so the callers must keep it.
void NetHttpConnector::moveTo(Step next) {
    logf(kLog, log::Debug, "Connect to %s: %s -> %s", target_, toString(step_), toString(next));
    step_ = next;
}

void NetHttpConnector::setProxy(const std::string& host, int port) {
    proxyAuthority_ = host.empty() ? std::string() : host + ":" + std::to_string(port);
}

void NetHttpConnector::setProxyAuthenticator(
    std::shared_ptr<WebClientAuthenticator> authenticator) {
    proxyAuthenticator_ = std::move(authenticator);
}

// Null without a proxy, and also null once a CONNECT tunnel is open, because onReply drops the
// authenticator at that point.
std::shared_ptr<WebClientAuthenticator> NetHttpConnector::proxyAuthenticator() {
    return proxyAuthority_.empty() ? nullptr : proxyAuthenticator_;
}

// Tells which proxy is set, not whether this connect uses it: the URL stays the same for localhost
// and after a tunnel is open. authorize() and challenge() are both given this same URL.
std::string NetHttpConnector::proxyUrl() {
    if (proxyAuthority_.empty()) {
        return {};
    }
    return makeUrl(sectionOf(kSchemeHttp), sectionOf(proxyAuthority_), StringSection());
}

void NetHttpConnector::connect(const AsyncHandle& handle, const std::string& scheme,
                               const std::string& destination, const ConnectHandler& handler) {
    // Checked before any member changes, so a refused connect starts no timer or lookup and does
    // not keep the handler. startTls relies on this check when it uses tls_.
    if (scheme == kSchemeHttps && !tls_) {
        throw std::runtime_error("HTTPS not supported");
    }
    scheme_ = scheme;
    destination_ = destination;
    std::string service = scheme;
    // The comparison is exact, so localhost:8080 still goes to the proxy. target_ is the peer that
    // is looked up and dialled, while destination_ stays the host named in CONNECT and expected in
    // the certificate. The lookup service becomes http for a proxy even when the scheme is https.
    if (!proxyAuthority_.empty() && destination != "localhost") {
        viaProxy_ = true;
        target_ = proxyAuthority_;
        service = kSchemeHttp;
    } else {
        viaProxy_ = false;
        target_ = destination;
    }
    handler_ = handler;
    // The stub watches the caller's handle, while the lookup below runs under the connector's own
    // handle_. The handler, the stub and the deadline are in place before resolve(), so even an
    // answer given from inside that call would complete properly.
    callerStub_ = handle.getStub();
    moveTo(Step::Resolving);
    deadline_.start(
        connectTimeout_, [this] { onConnectTimeout(); }, false);
    resolver_->resolve(
        handle_, sectionOf(target_), sectionOf(service),
        [this](const std::vector<SocketAddress>& addresses) { onResolved(addresses); });
}

void NetHttpConnector::onResolved(const std::vector<SocketAddress>& addresses) {
    if (addresses.empty()) {
        logf(kLog, log::Notice, "Failed to resolve host %s", target_);
        completeConnect(neterror::BadHostName);
        return;
    }
    // The first address is the fallback and the first one of the preferred family replaces it:
    // with IPv4 preferred, {v6, v4} gives v4 and {v6} gives v6. Only the chosen address is tried;
    // the others are not a second chance if it fails.
    address_ = addresses.front();
    for (const auto& address : addresses) {
        if (address.addressType() == preferredFamily_) {
            address_ = address;
            break;
        }
    }
    logf(kLog, log::Debug, "Host %s resolved to %s, connecting", target_, addressText(address_));
    openTcp();
}

// Runs once after the lookup and again after an answered proxy challenge. The second run reuses
// address_ without a new lookup and stays under the same deadline. Clearing replyCount_ keeps the
// old 407 from being parsed as the start of the next reply.
void NetHttpConnector::openTcp() {
    replyCount_ = 0;
    moveTo(Step::OpeningTcp);
    // An exception from creating, configuring or connecting the socket becomes an ordinary
    // ConnectFailed, so the caller hears of it through its handler.
    try {
        socket_ = socketFactory_->createSocket(address_.addressType(), inet::Stream, kTcpProtocol);
        // Set before connect(), because TCP agrees on window scaling in its opening handshake and
        // 786432 bytes is more than the 65535 an unscaled window can announce.
        const int32_t receiveBuffer = kReceiveBufferBytes;
        socket_->setSockOpt(sockopt::kLevelSocket, sockopt::kReceiveBuffer, &receiveBuffer,
                            sizeof receiveBuffer);
        const int32_t noDelay = 1;
        socket_->setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, sizeof noDelay);
        socket_->connect(address_, makeDelegate<&NetHttpConnector::onTcpConnected>(this));
    } catch (const std::exception& error) {
        logf(kLog, log::Info, "Cannot open a socket to %s: %s", target_, error.what());
        completeConnect(neterror::ConnectFailed);
    }
}

void NetHttpConnector::onTcpConnected(bool ok) {
    if (!ok) {
        logf(kLog, log::Info, "Connection to %s failed", target_);
        completeConnect(neterror::ConnectFailed);
        return;
    }
    logf(kLog, log::Debug, "Connected to %s", target_);
    // Plain http is finished here, through a proxy or not, since the proxy takes such requests
    // directly. Only https goes on, and it needs the tunnel first when a proxy is used.
    if (scheme_ != kSchemeHttps) {
        completeConnect(neterror::NoError);
    } else if (viaProxy_) {
        sendConnect();
    } else {
        startTls();
    }
}

void NetHttpConnector::sendConnect() {
    const std::string tunnel =
        hasPort(destination_) ? destination_ : destination_ + kDefaultTlsPort;
    MessageHeaders head(sectionOf("CONNECT"), sectionOf(tunnel), sectionOf(httpversion::Http11));
    head.addField(sectionOf(httpheader::Host), sectionOf(tunnel));
    head.addField(sectionOf(httpheader::ProxyConnection), sectionOf("Keep-Alive"));
    std::string value;
    // If authorize() returns false, the request goes out without credentials. After a challenge
    // has been answered, the second attempt passes through here again and can carry them.
    if (proxyAuthenticator_ &&
        proxyAuthenticator_->authorize(sectionOf("CONNECT"), proxyUrl(), value)) {
        head.addField(sectionOf(httpheader::ProxyAuthorization), sectionOf(value));
    }
    logf(kLog, log::Debug, "Sending CONNECT message to %s", target_);
    moveTo(Step::AwaitingConnectReply);
    // The send may finish after this method has returned, so the bytes are copied from the local
    // head into a member that outlives it.
    connectHead_.assign(head.data(), head.size());
    const ConstBuffer buffer{connectHead_.data(), connectHead_.size()};
    socket_->send(&buffer, 1, makeDelegate<&NetHttpConnector::onConnectSent>(this));
    // The read starts without waiting for the send to finish, so onConnectSent has nothing to do
    // on success and only reports an error.
    readReply();
}

void NetHttpConnector::onConnectSent(size_t, int error) {
    if (error != 0) {
        logf(kLog, log::Info, "Sending CONNECT to %s failed: %d", target_, error);
        completeConnect(neterror::ProxyConnectFailed);
    }
}

void NetHttpConnector::readReply() {
    // A full buffer without a complete reply leaves no room to read into, so the connect fails
    // here. Otherwise new bytes go behind the old ones: after 100 bytes the next read may fill the
    // remaining 8092.
    if (replyCount_ >= kReplyBufferBytes) {
        logf(kLog, log::Notice, "CONNECT reply from %s longer than %u bytes", target_,
             kReplyBufferBytes);
        completeConnect(neterror::ProxyConnectFailed);
        return;
    }
    const MutableBuffer buffer{reply_->data() + replyCount_, kReplyBufferBytes - replyCount_};
    socket_->receive(&buffer, 1, false, makeDelegate<&NetHttpConnector::onReply>(this));
}

void NetHttpConnector::onReply(size_t bytes, int error, bool endOfStream) {
    // The bytes are counted and the whole reply parsed again from its start before error and
    // endOfStream are looked at. A complete reply that arrives together with the close is
    // therefore still used; the close matters only while the reply is incomplete.
    replyCount_ += bytes;
    const ConnectReply reply =
        parseConnectReply(StringSection(reply_->data(), reply_->data() + replyCount_));
    if (reply.outcome == ConnectReply::Outcome::Incomplete) {
        if (endOfStream || error != 0) {
            completeConnect(neterror::ProxyConnectFailed);
        } else {
            readReply();
        }
        return;
    }
    if (reply.outcome == ConnectReply::Outcome::Invalid) {
        logf(kLog, log::Notice, "Got invalid CONNECT reply from %s", target_);
        completeConnect(neterror::ProxyConnectFailed);
        return;
    }
    logf(kLog, log::Debug, "Got reply from %s: %u %s", target_, reply.head.status(),
         reply.head.reason().view());
    if (reply.outcome == ConnectReply::Outcome::Tunnel) {
        // From here on the bytes reach the destination itself, so isViaProxy() must report a
        // direct connection and the proxy's authenticator no longer applies.
        viaProxy_ = false;
        proxyAuthenticator_.reset();
        startTls();
    } else if (reply.outcome == ConnectReply::Outcome::Challenge && !proxyChallengeAnswered_) {
        answerProxyChallenge(reply.head);
    } else if (reply.outcome == ConnectReply::Outcome::Challenge) {
        completeConnect(neterror::ProxyAuthFailed);
    } else {
        completeConnect(neterror::ProxyConnectFailed);
    }
}

void NetHttpConnector::answerProxyChallenge(const MessageHeaders& reply) {
    if (!proxyAuthenticator_) {
        completeConnect(neterror::ProxyAuthFailed);
        return;
    }
    for (const StringSection challenge : fieldValues(reply, httpheader::ProxyAuthenticate)) {
        // The first challenge the authenticator accepts is the one answered. The flag makes a
        // second 407 end in ProxyAuthFailed instead of looping, and the old socket is cancelled
        // while socket_ still refers to it, before openTcp replaces it.
        if (proxyAuthenticator_->challenge(proxyUrl(), challenge)) {
            proxyChallengeAnswered_ = true;
            // The proxy may close after a 407: the answer goes on a new connection.
            socket_->cancel();
            openTcp();
            return;
        }
    }
    completeConnect(neterror::ProxyAuthFailed);
}

void NetHttpConnector::startTls() {
    std::shared_ptr<SecureSocket> secure = tls_->wrap(socket_);
    // Taken from destination_, because through a tunnel target_ is the proxy: for camera:8443 the
    // certificate must carry camera. It is set before the handshake starts.
    secure->setExpectedHost(expectedHost(destination_));
    logf(kLog, log::Debug, "Starting TLS negotiation with %s", target_);
    moveTo(Step::TlsHandshake);
    // From now on a timeout cancels the TLS socket, and success hands that one to the caller
    // instead of the plain socket beneath it.
    socket_ = secure;
    secure->startHandshake(makeDelegate<&NetHttpConnector::onTlsResult>(this));
}

void NetHttpConnector::onTlsResult(bool ok) {
    if (ok) {
        logf(kLog, log::Debug, "TLS negotiation with %s succeeded", target_);
        completeConnect(neterror::NoError);
    } else {
        logf(kLog, log::Info, "TLS negotiation with %s failed", target_);
        completeConnect(neterror::NegotiationFailed);
    }
}

void NetHttpConnector::onConnectTimeout() {
    unsigned code = neterror::ConnectFailed;
    if (step_ == Step::AwaitingConnectReply) {
        code = neterror::ProxyConnectFailed;
    } else if (step_ == Step::TlsHandshake) {
        code = neterror::NegotiationFailed;
    }
    logf(kLog, log::Info, "Connect to %s timed out after %s while %s", target_,
         connectTimeout_.toString(), toString(step_));
    // A late resolver answer or socket completion must not reach us any more.
    handle_ = AsyncHandle();
    // During the lookup there is no socket yet. Cancelling comes before completeConnect, which
    // gives up the connector's reference.
    if (socket_) {
        socket_->cancel();
    }
    completeConnect(code);
}

void NetHttpConnector::completeConnect(unsigned code) {
    deadline_.cancel();
    moveTo(Step::Done);
    // Handler and socket move into locals, so the members are already empty when the handler runs
    // and a second completion finds no handler to call. On failure the socket reference is
    // released first and the handler gets null. Nothing in this method touches a member after the
    // handler has been called.
    const ConnectHandler handler = std::exchange(handler_, {});
    std::shared_ptr<AsyncSocket> socket = std::exchange(socket_, nullptr);
    if (code != neterror::NoError) {
        socket.reset();
    }
    if (handler && callerStub_.canCall()) {
        handler(code, socket);
    }
}

NetHttpConnectorFactory::NetHttpConnectorFactory(std::shared_ptr<Reactor> reactor,
                                                 std::shared_ptr<AsyncSocketFactory> socketFactory,
                                                 std::shared_ptr<SecureSocketWrapper> tls,
                                                 std::shared_ptr<NameResolver> resolver)
    : reactor_(std::move(reactor)),
      socketFactory_(std::move(socketFactory)),
      tls_(std::move(tls)),
      resolver_(std::move(resolver)) {}

void NetHttpConnectorFactory::setProxy(const std::string& host, int port,
                                       std::shared_ptr<WebClientAuthenticator> authenticator) {
    proxyHost_ = host;
    proxyPort_ = port;
    proxyAuthenticator_ = std::move(authenticator);
}

// The authenticator is shared by the connectors made here, not copied. A connector that drops it
// after opening a tunnel gives up only its own reference.
std::shared_ptr<HttpConnector> NetHttpConnectorFactory::create() {
    auto connector = std::make_shared<NetHttpConnector>(reactor_, socketFactory_, tls_, resolver_);
    connector->setPreferredFamily(preferredFamily_);
    connector->setConnectTimeout(connectTimeout_);
    if (!proxyHost_.empty()) {
        connector->setProxy(proxyHost_, proxyPort_);
        connector->setProxyAuthenticator(proxyAuthenticator_);
    }
    return connector;
}

}  // namespace quorvel
