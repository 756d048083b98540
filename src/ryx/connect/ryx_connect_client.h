#pragma once

#include <memory>
#include <string>

#include "foundation/base/delegate.h"
#include "ryx/connection/ryx_connection.h"

namespace quorvel {

// Opens streaming-protocol connections to one device, whatever carries them.
// Device clients call reset() before each attempt, then connect(); the completion
// gets a connected RyxConnection, or an empty pointer when the attempt failed
// (failure is reported no other way). Reactor thread only; the completion comes
// on the reactor thread, never inside connect(), and not for an attempt that
// reset() abandoned. The completion may release the client.
class RyxConnectClient {
public:
    using Completion = Delegate<void(const std::shared_ptr<RyxConnection>&)>;

    virtual ~RyxConnectClient() = default;
    // Throws std::logic_error while an earlier attempt is under way or has failed
    // and reset() was not called since.
    virtual void connect(const Completion& completion) = 0;
    // Names the peer, for log lines.
    virtual std::string targetName() = 0;
    // Abandons the attempt under way and makes the client ready for another.
    virtual void reset() = 0;
    // The device client drops its connection.
    virtual void disconnect() = 0;
    // The device service the connections are for.
    virtual void setServiceName(const std::string& name) = 0;
};

}  // namespace quorvel
