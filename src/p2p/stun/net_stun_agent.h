#pragma once

#include <list>
#include <memory>
#include <optional>

#include "foundation/base/random_source.h"
#include "foundation/base/time_provider.h"
#include "p2p/stun/stun_agent.h"

namespace quorvel::stun {

// The StunAgent of RFC 5389 section 7.2.1: up to Rc = 7 transmissions with a
// doubling RTO, then a final wait of Rm = 16 times the first RTO; and pacing, so
// that the agent as a whole sends a request at most every 20 ms (and at most one
// per processTimers pass). Responses are sent at once and do not count.
class NetStunAgent : public StunAgent {
public:
    static constexpr int kMaxTransmissions = 7;
    static constexpr int kFinalWaitFactor = 16;
    static constexpr Duration kPacingInterval = Duration::milliseconds(20);

    NetStunAgent(std::shared_ptr<TimeProvider> timeProvider,
                 std::shared_ptr<RandomSource> randomSource);
    ~NetStunAgent() override;
    NetStunAgent(const NetStunAgent&) = delete;
    NetStunAgent& operator=(const NetStunAgent&) = delete;

    void processTimers() override;
    bool handleMessage(const std::shared_ptr<AsyncSocket>& socket, const SocketAddress& source,
                       const uint8_t* bytes, size_t size, bool requireFingerprint,
                       const RequestHandler& handler) override;
    void sendMessage(const std::shared_ptr<Message>& message,
                     const std::shared_ptr<AsyncSocket>& socket,
                     const SocketAddress& destination) override;
    TaskHandle sendRequest(const AsyncHandle& owner, std::shared_ptr<Message> request,
                           const std::shared_ptr<AsyncSocket>& socket,
                           const SocketAddress& destination, Duration rto,
                           const std::string& integrityKey, ResponseCallback callback) override;
    TransactionId newTransactionId() override;

    size_t pendingCount() const { return pending_.size(); }

private:
    struct PendingRequest {
        // Creation order, which the timer walk follows.
        uint64_t serial = 0;
        AsyncStub owner;
        std::weak_ptr<AsyncSocket> socket;
        ResponseCallback callback;
        SocketAddress destination;
        std::shared_ptr<Message> request;
        std::string integrityKey;
        SteadyTime lastTransmission;
        int transmissionsLeft = kMaxTransmissions;
        Duration rto;
        Duration finalWait;
        CancelableTask removal;
    };
    using PendingList = std::list<std::unique_ptr<PendingRequest>>;

    // Whether the request stays pending.
    bool process(PendingRequest& request, SteadyTime now);
    bool isResponseTo(const PendingRequest& request, const Message& response,
                      const std::shared_ptr<AsyncSocket>& socket,
                      const SocketAddress& source) const;
    // Takes the request out of the list; its record goes with the returned pointer.
    std::unique_ptr<PendingRequest> take(const PendingRequest* request);
    PendingRequest* firstAfter(uint64_t serial);

    std::shared_ptr<TimeProvider> timeProvider_;
    std::shared_ptr<RandomSource> randomSource_;
    PendingList pending_;
    // Of our last request (first or retransmitted); responses leave it alone.
    std::optional<SteadyTime> lastTransmission_;
    uint64_t nextSerial_ = 1;
};

}  // namespace quorvel::stun
