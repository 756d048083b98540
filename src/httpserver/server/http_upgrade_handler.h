#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvel {

class MessageHeaders;
class WebSocket;
struct WebResponseInfo;

// Takes connections that ask to become WebSockets. Reactor thread only.
class HttpUpgradeHandler {
public:
    // One upgrade in progress: told of its WebSocket once the 101 answer is on its
    // way.
    class UpgradeAcceptor {
    public:
        virtual ~UpgradeAcceptor() = default;
        virtual void accept(std::shared_ptr<WebSocket> webSocket) = 0;
        virtual bool isComplete() const = 0;
        // The chosen sub-protocol; empty for none.
        virtual std::string protocol() const = 0;
        virtual void cancel() = 0;
    };

    // accepted false with a valid info head refuses with that answer.
    using Decision =
        std::function<void(bool accepted, const WebResponseInfo& info, UpgradeAcceptor* acceptor)>;

    virtual ~HttpUpgradeHandler() = default;
    // An empty result means the handler does not take the request; otherwise it
    // calls `decide` once, now or later, on the reactor thread.
    virtual std::shared_ptr<UpgradeAcceptor> upgrade(const MessageHeaders& request,
                                                     const Decision& decide) = 0;
};

}  // namespace quorvel
