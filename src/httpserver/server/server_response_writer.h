#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/base/buffer_regions.h"
#include "foundation/buffers/buffer_chain_ptr.h"
#include "foundation/buffers/data_pipeline.h"
#include "foundation/net/socket_address.h"
#include "http/message/web_response.h"

namespace quorvel {

class AsyncSocket;
class HttpRequest;
class Reactor;

// Writes what a server connection sends, one send at a time: a 100 Continue
// when the client waits for one, a response's head (with a Date, and
// Connection: close when it ends an HTTP/1.1 connection) and inline body, then
// the streamed body taken from the response sink one chain at a time, chunk
// framed when the response is chunked and ended by the last chunk; or a refusal
// of a head that was never parsed. A streamed body that does not add up to its
// Content-Length is never completed. Reactor thread only.
class ServerResponseWriter {
public:
    enum class State {
        Idle,
        // The 100 Continue is out; a response started meanwhile waits for it.
        Continue,
        // The head waits one reactor turn for the body's first piece.
        HeadQueued,
        Head,
        // Between body pieces: waiting for the producer.
        BodyIdle,
        BodyChain,
        LastChunk,
        Refusal,
    };

    // What the writer reports to its connection, always from a send completion
    // or a posted turn, never inside the call that asked for the send.
    class Owner {
    public:
        virtual ~Owner() = default;
        // A send completed: the client takes bytes.
        virtual void onClientTookBytes() = 0;
        // The whole response is out.
        virtual void onResponseWritten() = 0;
        // The refusal is out, or could not go out.
        virtual void onRefusalWritten() = 0;
        // A send failed.
        virtual void onWriteFailed() = 0;
        // The streamed body broke its Content-Length.
        virtual void onBodyMismatch() = 0;
    };

    // `socket` is the owner's member and outlives the writer; it may become empty
    // once the writer is idle. `logPrefix` starts the log lines.
    ServerResponseWriter(std::shared_ptr<Reactor> reactor,
                         const std::shared_ptr<AsyncSocket>& socket, Owner& owner,
                         const SocketAddress& remote, std::string logPrefix);
    ServerResponseWriter(const ServerResponseWriter&) = delete;
    ServerResponseWriter& operator=(const ServerResponseWriter&) = delete;

    // Idle only; otherwise nothing.
    void sendContinue();
    // Sends `request`'s response, whose streamed body comes from `sink`. Throws
    // std::logic_error when a response has already started.
    void start(std::shared_ptr<HttpRequest> request,
               std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink);
    // The response sink's ready delegate: sends the next piece when one waits.
    void sendBody();
    void refuse(const HttpStatus& status, const char* text);
    // Back to Idle for the next exchange; returns the chain being sent, which a
    // cancelled send may still read.
    BufferChainPtr reset();

    State state() const { return state_; }
    static const char* stateName(State state);
    // The head has gone to the socket and the response is not finished.
    bool answerUnderWay() const;
    // A send is out: the client has bytes to take.
    bool waitsOnClient() const;

private:
    void sendHead();
    void sendChain(const BufferChainPtr& chain);
    void appendChain(const BufferChainPtr& chain);
    bool failed(int error);
    void onContinueSent(size_t bytes, int error);
    void onHeadSent(size_t bytes, int error);
    void onBodySent(size_t bytes, int error);
    void onLastChunkSent(size_t bytes, int error);
    void onRefusalSent(size_t bytes, int error);

    std::shared_ptr<Reactor> reactor_;
    const std::shared_ptr<AsyncSocket>& socket_;
    Owner& owner_;
    SocketAddress remote_;
    std::string prefix_;
    State state_ = State::Idle;
    bool startQueued_ = false;
    std::shared_ptr<HttpRequest> request_;
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink_;
    uint64_t bodySent_ = 0;
    // What the head that went out announced: whether a streamed body follows it,
    // and the Content-Length that body must add up to.
    bool moreBody_ = false;
    bool hasLength_ = false;
    uint64_t declared_ = 0;
    BufferChainPtr sendingChain_;
    std::vector<ConstBuffer> sendList_;
    std::array<char, 64> chunkHeader_{};
    std::string refusal_;
    AsyncHandle liveness_;
};

}  // namespace quorvel
