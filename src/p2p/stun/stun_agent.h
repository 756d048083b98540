#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/cancelable_task.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"
#include "foundation/net/async_socket.h"
#include "p2p/stun/stun_message.h"

namespace quorvel::stun {

// Runs the STUN transactions of every ICE session of one session manager:
// requests with retransmission, responses matched back to them, and the requests
// and indications that peers send, handed to the session that owns the socket. It
// owns no socket and no timer: sessions lend it their sockets and feed it what
// they receive, and the session manager calls processTimers every tick.
//
// Reactor thread only. Callbacks run synchronously inside processTimers and
// handleMessage; they may start and cancel requests, the reported one included.
class StunAgent {
public:
    // Results handed to a ResponseCallback.
    static constexpr unsigned kResponse = 0;
    static constexpr unsigned kFailed = 1;

    // (result, response, the response's source, the local address it arrived on).
    // On kFailed the message is empty and both addresses are empty.
    using ResponseCallback =
        std::function<void(unsigned result, std::shared_ptr<Message>, const SocketAddress& source,
                           const SocketAddress& local)>;
    // A request or indication a peer sent: (message, the socket it came on, source).
    using RequestHandler =
        Delegate<void(const std::shared_ptr<Message>&, const std::shared_ptr<AsyncSocket>&,
                      const SocketAddress&)>;

    virtual ~StunAgent() = default;

    // Retransmits what is due and fails what has timed out.
    virtual void processTimers() = 0;
    // Whether the datagram is STUN (false: application data, left to the caller).
    // Responses complete their request; requests and indications go to `handler`
    // when it is set.
    virtual bool handleMessage(const std::shared_ptr<AsyncSocket>& socket,
                               const SocketAddress& source, const uint8_t* bytes, size_t size,
                               bool requireFingerprint, const RequestHandler& handler) = 0;
    // One datagram now, no retransmission (responses).
    virtual void sendMessage(const std::shared_ptr<Message>& message,
                             const std::shared_ptr<AsyncSocket>& socket,
                             const SocketAddress& destination) = 0;
    // Starts a transaction. Its callback runs once while `owner` lives, unless the
    // returned handle cancels it first. Only a response from `destination`, on
    // `socket`, with the request's transaction ID and, when `integrityKey` is not
    // empty, a valid MESSAGE-INTEGRITY under it, completes the transaction; any other
    // leaves it waiting. Throws std::logic_error "sendRequest: Not a request" for a
    // message of another class, and std::runtime_error "Unexpectedly failed to
    // process request" when the socket is already gone.
    virtual TaskHandle sendRequest(const AsyncHandle& owner, std::shared_ptr<Message> request,
                                   const std::shared_ptr<AsyncSocket>& socket,
                                   const SocketAddress& destination, Duration rto,
                                   const std::string& integrityKey, ResponseCallback callback) = 0;
    // 12 bytes from the secure random source.
    virtual TransactionId newTransactionId() = 0;
};

}  // namespace quorvel::stun
