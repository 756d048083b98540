#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/base/async_handle.h"
#include "foundation/net/async_listener.h"

struct socket;

namespace quorvel {

class Reactor;
class SctpUdpStreamScheduler;

// The listening side of a peer-to-peer link: accepts the peer's association and
// hands out each SCTP stream of it as a socket of its own (through a stream
// scheduler), in the order the streams first carry a message. A later association
// replaces the earlier one, whose stream sockets then end. Reactor thread only;
// completions are posted, never given inside the call that started them.
class SctpUdpListener : public AsyncListener {
public:
    // Opens the listening library socket; throws SocketError when the library
    // refuses.
    SctpUdpListener(std::shared_ptr<Reactor> reactor, uint32_t connData);
    SctpUdpListener(const SctpUdpListener&) = delete;
    SctpUdpListener& operator=(const SctpUdpListener&) = delete;
    ~SctpUdpListener() override;

    void bind(const SocketAddress& address) override;
    void listen(int backlog) override;
    void accept(const AcceptHandler& handler) override;
    void setSockOpt(int level, int name, const void* value, size_t length) override;
    size_t getSockOpt(int level, int name, void* value, size_t length) override;

    // Called by the link when it goes down: closes the listening socket and the
    // association, so pending accepts complete with the link-lost error and every
    // stream socket handed out ends with it; once.
    void onLinkDown();

private:
    enum class State { AwaitingAssociation, Associated };

    static void upcall(struct socket* librarySocket, void* self, int flags);
    void onEvent();
    void acceptAssociation();
    void onAssociation(struct socket* accepted);
    void onStream(const std::shared_ptr<AsyncSocket>& socket);
    void postHandOut();
    void handOut();
    void postFailure(int error);
    void failOne(int error);
    void closeLibrarySocket();
    void requireOpen(const char* operation) const;

    std::shared_ptr<Reactor> reactor_;
    struct socket* socket_ = nullptr;
    uint32_t connData_ = 0;
    std::deque<AcceptHandler> accepts_;
    std::shared_ptr<SctpUdpStreamScheduler> scheduler_;
    State state_ = State::AwaitingAssociation;
    std::deque<std::shared_ptr<AsyncSocket>> streams_;
    AsyncHandle handle_;
};

}  // namespace quorvel
