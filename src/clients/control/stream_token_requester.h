#pragma once

#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"

namespace quorvel {

// Asks the host for a stream token for one camera: the retriever and the
// backchannel ask it. Implemented by the host bridge.
class StreamTokenRequester {
public:
    // Success, the token text and how long it is valid; a validity of 0 means the
    // host gave none.
    using Answer = Delegate<void(bool, const std::string&, const Duration&)>;

    virtual ~StreamTokenRequester() = default;
    // Called on the reactor thread. The answer comes later, once, on the reactor
    // thread, and never once `owner` can no longer be called: the caller renews its
    // token to drop an answer still on its way.
    virtual void requestStreamToken(const AsyncStub& owner, const Answer& answer) = 0;
};

}  // namespace quorvel
