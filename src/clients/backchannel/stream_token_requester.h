#pragma once

#include <string>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/base/time.h"

namespace quorvel {

// Asks the host for a stream token. The answer comes later on the reactor
// thread: success, the token and its validity (0 when the host gave none). It is
// not delivered once `owner` can no longer call.
class StreamTokenRequester {
public:
    using Answer = Delegate<void(bool, const std::string&, const Duration&)>;

    virtual ~StreamTokenRequester() = default;
    virtual void requestStreamToken(const AsyncStub& owner, const Answer& answer) = 0;
};

}  // namespace quorvel
