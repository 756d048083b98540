#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/socket_address.h"
#include "http/client/http_connector.h"

namespace quorvel {

class AsyncSocketFactory;
class MessageHeaders;
class NameResolver;
class SecureSocketWrapper;

// Resolves the destination (or the proxy) and opens a TCP connection with a
// 768 KiB receive buffer and no Nagle delay; for "https" it then runs the TLS
// handshake, expecting the destination's host name. With a proxy set (except for
// the destination "localhost"), plain "http" goes to the proxy, which forwards
// the requests (isViaProxy), and "https" first opens a CONNECT tunnel through it,
// answering one 407 challenge with the proxy authenticator on a new connection.
// Without a TLS wrapper "https" throws std::runtime_error "HTTPS not supported".
//
// Reactor thread only. One connect per connector; the result is dropped once the
// caller's handle has been renewed or dropped. After completion the connector
// holds no socket.
class NetHttpConnector : public HttpConnector {
public:
    static constexpr int kReceiveBufferBytes = 786432;
    static constexpr size_t kReplyBufferBytes = 8192;

    // `tls` may be empty: then "https" is refused.
    NetHttpConnector(std::shared_ptr<AsyncSocketFactory> socketFactory,
                     std::shared_ptr<SecureSocketWrapper> tls,
                     std::shared_ptr<NameResolver> resolver);

    // An empty host clears the proxy.
    void setProxy(const std::string& host, int port);
    void setProxyAuthenticator(std::shared_ptr<WebClientAuthenticator> authenticator);
    // inet::AddressType of the address to prefer among several; IPv4 by default.
    void setPreferredFamily(int family) { preferredFamily_ = family; }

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
    void completeConnect(unsigned code);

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
    AsyncHandle handle_;
};

// Makes one NetHttpConnector per connection with the shared settings.
class NetHttpConnectorFactory : public HttpConnectorFactory {
public:
    NetHttpConnectorFactory(std::shared_ptr<AsyncSocketFactory> socketFactory,
                            std::shared_ptr<SecureSocketWrapper> tls,
                            std::shared_ptr<NameResolver> resolver);

    // Every connector made afterwards uses this proxy; an empty host means none.
    void setProxy(const std::string& host, int port,
                  std::shared_ptr<WebClientAuthenticator> authenticator);
    void setPreferredFamily(int family) { preferredFamily_ = family; }

    std::shared_ptr<HttpConnector> create() override;

private:
    std::shared_ptr<AsyncSocketFactory> socketFactory_;
    std::shared_ptr<SecureSocketWrapper> tls_;
    std::shared_ptr<NameResolver> resolver_;
    int preferredFamily_ = inet::IPv4;
    std::string proxyHost_;
    int proxyPort_ = 0;
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator_;
};

}  // namespace quorvel
