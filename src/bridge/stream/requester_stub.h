#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clients/control/stream_token_requester.h"
#include "foundation/base/async_handle.h"
#include "foundation/base/time.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// The engine's StreamTokenRequester for one requester of the host. A request goes
// from the reactor thread straight into the host with a number of its own; the
// host answers that number later, on any thread, and the answer is posted back to
// the reactor. An answer reaches only the request it answers, and at most once:
// the answer of an older request, a second answer and an answer for a request
// whose owner can no longer be called are dropped.
class RequesterStub final : public StreamTokenRequester,
                            public std::enable_shared_from_this<RequesterStub> {
public:
    // The host's side: `request` is called on the reactor thread, synchronously,
    // and must not throw; it returns 0 when the host has no requester any more,
    // and the request then fails at once. `release` is called once by the
    // destructor, on whichever thread drops the last holder, to free the host's
    // handle `user`.
    struct HostEntry {
        int32_t (*request)(void* user, uint64_t request) = nullptr;
        void (*release)(void* user) = nullptr;
        void* user = nullptr;
    };

    RequesterStub(std::shared_ptr<Reactor> reactor, HostEntry host);
    ~RequesterStub() override;
    RequesterStub(const RequesterStub&) = delete;
    RequesterStub& operator=(const RequesterStub&) = delete;

    // Reactor thread, under the reactor lock. Replaces any request still open: its
    // answer, when it comes, is dropped.
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override;

    // Any thread: posts the host's answer to request `request`. Never blocks.
    void respond(uint64_t request, bool success, std::string token, Duration validity);

    const std::shared_ptr<Reactor>& reactor() const { return reactor_; }

    // The host's runtime is going away: no stub calls into the host again. A
    // request after this fails at once.
    static void disarmAll();

private:
    // The one request still waiting for its answer.
    struct OpenRequest {
        uint64_t number = 0;
        Answer answer;
        AsyncStub owner;
    };

    void doRespond(uint64_t request, bool success, const std::string& token,
                   const Duration& validity);

    std::shared_ptr<Reactor> reactor_;
    HostEntry host_;
    // Reactor thread only.
    uint64_t lastRequest_ = 0;
    std::optional<OpenRequest> open_;
    // Answers still queued when the stub dies go with it.
    AsyncHandle liveness_;
};

}  // namespace quorvel
