#pragma once

#include <functional>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/string_section.h"
#include "foundation/net/socket_address.h"

namespace quorvel {

// Turns host names into addresses without blocking the reactor.
class NameResolver {
public:
    using Callback = std::function<void(const std::vector<SocketAddress>&)>;

    virtual ~NameResolver() = default;

    // Called on the reactor thread or under the reactor lock; returns at once. The
    // callback runs later on the reactor thread, under the reactor lock, with the
    // addresses found (empty when none), and only while `owner` lives. A host may
    // carry its own port ("name:port", "[v6 literal]:port").
    virtual void resolve(const AsyncHandle& owner, const StringSection& host,
                         const StringSection& service, const Callback& callback) = 0;
};

}  // namespace quorvel
