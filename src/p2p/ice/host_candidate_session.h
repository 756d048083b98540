#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/net/async_socket.h"
#include "p2p/ice/candidate.h"
#include "p2p/stun/stun_agent.h"

namespace quorvel::ice {

class NetSession;

// One host candidate's UDP socket: it carries the STUN traffic of gathering, the
// checks and the live checks, and the application data once a pair is nominated.
// Receives from creation until an unrecoverable error or until its session goes
// (the session nulls `session` and the request handler first). Reactor thread only.
class HostCandidateSession : public std::enable_shared_from_this<HostCandidateSession> {
public:
    static constexpr size_t kReceiveBufferSize = 4096;

    HostCandidateSession(NetSession* owner, std::shared_ptr<Candidate> hostCandidate,
                         std::shared_ptr<AsyncSocket> hostSocket,
                         std::shared_ptr<stun::StunAgent> agent, SocketAddress server,
                         stun::StunAgent::RequestHandler handler);

    void startReceive();
    void detach();

    NetSession* session;
    const std::shared_ptr<Candidate> candidate;
    const std::shared_ptr<AsyncSocket> socket;
    const std::shared_ptr<stun::StunAgent> stunAgent;
    const SocketAddress stunServer;
    stun::StunAgent::RequestHandler requestHandler;

private:
    void onReceive(const SocketAddress& from, size_t bytes, int error);

    // Attached to the socket, which may write into it until the socket is gone.
    std::shared_ptr<std::vector<uint8_t>> buffer_;
};

}  // namespace quorvel::ice
