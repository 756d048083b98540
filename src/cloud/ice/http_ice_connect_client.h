#pragma once

#include <memory>
#include <string>

#include "cloud/ice/ice_connect_client.h"
#include "cloud/service/bounded_body_reader.h"
#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"

namespace quorvel {

class BufferChainAllocator;
class DataObfuscatorFactory;
class PeerToPeerLinkFactory;
class Reactor;
class WebClientRequest;
class WebClientResponse;
class WebServiceClient;

namespace ice {
class Session;
class SessionFactory;
}  // namespace ice

// Opens a peer-to-peer link with a controlling ICE session: once its candidates
// are gathered, its description is POSTed through the device's relay to the
// signalling service, the device's description in the reply is applied and the
// checks run; the connected session becomes the link. Reactor thread only. Every
// outcome is posted, so the caller may destroy the client from its completion;
// destroying it earlier drops the completion.
class HttpIceConnectClient : public IceConnectClient {
public:
    // Under the device client's API prefix.
    static constexpr const char* kSignallingPath = "/sg/sessions";
    // The device's description never needs more; a longer reply is refused.
    static constexpr uint64_t kMaxReplyBytes = 2048;
    // Gathering ends this long after a server-reflexive candidate arrives.
    static constexpr Duration kGatheringCompletionDelay = Duration::milliseconds(100);
    // The signalling service answers for the device, which may be slow to wake.
    static constexpr Duration kSignallingTimeout = Duration::seconds(20);
    // How long the connectivity checks may take as a whole before the attempt
    // fails with IceSessionFailed and the device is reached through the relay.
    // Without it a device that answers nothing costs every pair's retransmissions.
    static constexpr Duration kDefaultChecksDeadline = Duration::seconds(10);

    HttpIceConnectClient(std::shared_ptr<Reactor> reactor,
                         std::shared_ptr<BufferChainAllocator> allocator,
                         std::shared_ptr<ice::SessionFactory> sessionFactory,
                         std::shared_ptr<PeerToPeerLinkFactory> linkFactory,
                         std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory,
                         std::shared_ptr<WebServiceClient> deviceClient,
                         Duration checksDeadline = kDefaultChecksDeadline);
    ~HttpIceConnectClient() override;
    HttpIceConnectClient(const HttpIceConnectClient&) = delete;
    HttpIceConnectClient& operator=(const HttpIceConnectClient&) = delete;

    void connect(const Completion& completion) override;

private:
    enum class Phase { Idle, Gathering, Signalling, Checking, Done };

    // What one signalling exchange holds, released as a whole.
    struct Exchange {
        std::shared_ptr<WebClientRequest> request;
        std::shared_ptr<WebClientResponse> response;
        std::unique_ptr<BoundedBodyReader> reader;
    };

    void onSessionState();
    void sendDescription();
    void onConnected();
    void onResponse(const std::shared_ptr<WebClientResponse>& response);
    void onError(unsigned code);
    void onWebDataEnd(BoundedBodyReader::Outcome outcome, unsigned code);
    // Parses and applies the device's description; false when it is unusable.
    bool applyReply(const std::string& body);
    void releaseExchange();
    void fail(unsigned code);
    void post(unsigned code, std::shared_ptr<PeerToPeerLink> link);

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<ice::SessionFactory> sessionFactory_;
    std::shared_ptr<PeerToPeerLinkFactory> linkFactory_;
    std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory_;
    std::shared_ptr<WebServiceClient> deviceClient_;
    const Duration checksDeadline_;
    Completion completion_;
    std::shared_ptr<ice::Session> session_;
    Exchange exchange_;
    Phase phase_ = Phase::Idle;
    AsyncHandle handle_;
};

class HttpIceConnectClientFactory : public IceConnectClientFactory {
public:
    // `checksDeadline`: the connectivity checks' deadline of every client it makes.
    HttpIceConnectClientFactory(
        std::shared_ptr<Reactor> reactor, std::shared_ptr<BufferChainAllocator> allocator,
        std::shared_ptr<ice::SessionFactory> sessionFactory,
        std::shared_ptr<PeerToPeerLinkFactory> linkFactory,
        std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory,
        Duration checksDeadline = HttpIceConnectClient::kDefaultChecksDeadline);
    std::shared_ptr<IceConnectClient> create(
        std::shared_ptr<WebServiceClient> deviceClient) override;

private:
    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<BufferChainAllocator> allocator_;
    std::shared_ptr<ice::SessionFactory> sessionFactory_;
    std::shared_ptr<PeerToPeerLinkFactory> linkFactory_;
    std::shared_ptr<DataObfuscatorFactory> obfuscatorFactory_;
    Duration checksDeadline_;
};

}  // namespace quorvel
