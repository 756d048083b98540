#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/time.h"
#include "foundation/net/socket_address.h"
#include "foundation/reactor/reactor_timer.h"
#include "http/client/http_connector.h"

namespace quorvel {

class AsyncSocketFactory;
class MessageHeaders;
class NameResolver;
class Reactor;
class SecureSocketWrapper;

// Resolves the destination (or the proxy) and opens a TCP connection with a
// 768 KiB receive buffer and no Nagle delay; for "https" it then runs the TLS
// handshake, expecting the destination's host name. With a proxy set (except for
// the destination "localhost"), plain "http" goes to the proxy, which forwards
// the requests (isViaProxy), and "https" first opens a CONNECT tunnel through it,
// answering one 407 challenge with the proxy authenticator on a new connection.
// Without a TLS wrapper "https" throws std::runtime_error "HTTPS not supported".
//
// The whole connect, from the name lookup to the end of the TLS handshake, has
// one deadline (kConnectTimeout unless set). When it passes, the connect fails
// with the code of the step it was in: ConnectFailed while resolving or opening
// TCP, ProxyConnectFailed while waiting for the proxy's CONNECT answer,
// NegotiationFailed during the TLS handshake.
//
// Reactor thread only. One connect per connector; the result is dropped once the
// caller's handle has been renewed or dropped. After completion the connector
// holds no socket and no timer.
class NetHttpConnector : public HttpConnector {
public:
    static constexpr int kReceiveBufferBytes = 786432;
    static constexpr size_t kReplyBufferBytes = 8192;
    static const Duration kConnectTimeout;

    // Where one connect stands.
    enum class Step { Idle, Resolving, OpeningTcp, AwaitingConnectReply, TlsHandshake, Done };

    // `tls` may be empty: then "https" is refused.
    NetHttpConnector(std::shared_ptr<Reactor> reactor,
                     std::shared_ptr<AsyncSocketFactory> socketFactory,
                     std::shared_ptr<SecureSocketWrapper> tls,
                     std::shared_ptr<NameResolver> resolver);

    // An empty host clears the proxy.
    void setProxy(const std::string& host, int port);
    void setProxyAuthenticator(std::shared_ptr<WebClientAuthenticator> authenticator);
    // inet::AddressType of the address to prefer among several; IPv4 by default.
    void setPreferredFamily(int family) { preferredFamily_ = family; }
    // Takes effect at the next connect.
    void setConnectTimeout(const Duration& timeout) { connectTimeout_ = timeout; }

    void connect(const AsyncHandle& handle, const std::string& scheme,
                 const std::string& destination, const ConnectHandler& handler) override;
    bool isViaProxy() override { return viaProxy_; }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() override;
    std::string proxyUrl() override;

private:
    void onResolved(const std::vector<SocketAddress>& addresses);
    void openTcp();
    void onTcpConnected(bool ok);
    void sendConnect();
    void onConnectSent(size_t bytes, int error);
    void readReply();
    void onReply(size_t bytes, int error, bool endOfStream);
    void answerProxyChallenge(const MessageHeaders& reply);
    void startTls();
    void onTlsResult(bool ok);
    void onConnectTimeout();
    void completeConnect(unsigned code);
    void moveTo(Step next);

    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<SecureSocketWrapper> tls_;
    std::shared_ptr<NameResolver> resolver_;
    std::string proxyAuthority_;
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator_;
    std::string scheme_;
    std::string destination_;
    std::string target_;
    SocketAddress address_;
    bool viaProxy_ = false;
    bool proxyChallengeAnswered_ = false;
    int preferredFamily_ = inet::IPv4;
    std::shared_ptr<AsyncSocket> socket_;
    ConnectHandler handler_;
    AsyncStub callerStub_;
    std::string connectHead_;
    std::unique_ptr<std::array<char, kReplyBufferBytes>> reply_;
    size_t replyCount_ = 0;
    Step step_ = Step::Idle;
    Duration connectTimeout_ = kConnectTimeout;
    ReactorTimer deadline_;
    AsyncHandle handle_;
};

const char* toString(NetHttpConnector::Step step);

// Makes one NetHttpConnector per connection with the shared settings.
class NetHttpConnectorFactory : public HttpConnectorFactory {
public:
    NetHttpConnectorFactory(std::shared_ptr<Reactor> reactor,
                            std::shared_ptr<AsyncSocketFactory> socketFactory,
                            std::shared_ptr<SecureSocketWrapper> tls,
                            std::shared_ptr<NameResolver> resolver);

    // Every connector made afterwards uses this proxy; an empty host means none.
    void setProxy(const std::string& host, int port,
                  std::shared_ptr<WebClientAuthenticator> authenticator);
    void setPreferredFamily(int family) { preferredFamily_ = family; }
    // The deadline of every connect made afterwards.
    void setConnectTimeout(const Duration& timeout) { connectTimeout_ = timeout; }

    std::shared_ptr<HttpConnector> create() override;

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<SecureSocketWrapper> tls_;
    std::shared_ptr<NameResolver> resolver_;
    int preferredFamily_ = inet::IPv4;
    std::string proxyHost_;
    int proxyPort_ = 0;
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator_;
    Duration connectTimeout_ = NetHttpConnector::kConnectTimeout;
};

}  // namespace quorvel
