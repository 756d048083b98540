#pragma once

namespace quorvel {

// What a server response needs of its connection. Reactor thread only.
class HttpConnectionControl {
public:
    virtual ~HttpConnectionControl() = default;
    // Sends the head (and any inline body) of the current response. Throws
    // std::runtime_error when there is no request or no response to send.
    virtual void startResponse() = 0;
    // Gives up the current response: the connection closes without completing it.
    virtual void abortResponse() = 0;
};

}  // namespace quorvel
