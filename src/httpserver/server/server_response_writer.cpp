/*
 * Turns one response at a time into socket sends, each started from the completion of the one
 * before. start() leads to sendHead() at once, one turn later or after a 100 Continue; from then
 * on sendBody() takes a chain from the sink, sends it and runs again when that send completes,
 * until the source has finished. state_ tells which send is out, and a completion puts it back
 * before the next step is chosen. The bytes of a chain, its chunk framing and a refusal stay in
 * members while their send is out.
 */
#include "httpserver/server/server_response_writer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/base/time_provider.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/log/logger.h"
#include "foundation/net/async_socket.h"
#include "foundation/reactor/reactor.h"
#include "http/message/http_constants.h"
#include "http/message/http_date.h"
#include "http/message/loggable_head.h"
#include "http/message/section_of.h"
#include "httpserver/server/http_request.h"

namespace quorvel {

namespace {

const Logger kLog("httpserver");
const Logger kMessageLog("httpmsg");

constexpr const char* kLastChunk = "0\r\n\r\n";
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Content-Length is taken from the body itself, so the two cannot disagree: a body of "no" gives
// 2.
std::string refusalText(const HttpStatus& status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status.code) + " " + status.reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

ServerResponseWriter::ServerResponseWriter(std::shared_ptr<Reactor> reactor,
                                           const std::shared_ptr<AsyncSocket>& socket, Owner& owner,
                                           const SocketAddress& remote, std::string logPrefix)
    : reactor_(std::move(reactor)),
      socket_(socket),
      owner_(owner),
      remote_(remote),
      prefix_(std::move(logPrefix)) {}

const char* ServerResponseWriter::stateName(State state) {
    switch (state) {
        case State::Idle:
            return "Idle";
        case State::Continue:
            return "Continue";
        case State::HeadQueued:
            return "HeadQueued";
        case State::Head:
            return "Head";
        case State::BodyIdle:
            return "BodyIdle";
        case State::BodyChain:
            return "BodyChain";
        case State::LastChunk:
            return "LastChunk";
        case State::Refusal:
            return "Refusal";
    }
    return "Unknown";
}

// Continue and HeadQueued do not count even when start() has been called, because nothing of the
// response has reached the socket by then.
bool ServerResponseWriter::answerUnderWay() const {
    switch (state_) {
        case State::Head:
        case State::BodyIdle:
        case State::BodyChain:
        case State::LastChunk:
            return true;
        case State::Idle:
        case State::Continue:
        case State::HeadQueued:
        case State::Refusal:
            break;
    }
    return false;
}

// In HeadQueued and BodyIdle the next step is due on this side, from a reactor turn or the body's
// producer, so a quiet client is not the one holding things up.
bool ServerResponseWriter::waitsOnClient() const {
    switch (state_) {
        case State::Continue:
        case State::Head:
        case State::BodyChain:
        case State::LastChunk:
        case State::Refusal:
            return true;
        case State::Idle:
        case State::HeadQueued:
        case State::BodyIdle:
            break;
    }
    return false;
}

BufferChainPtr ServerResponseWriter::reset() {
    state_ = State::Idle;
    startQueued_ = false;
    request_.reset();
    sink_.reset();
    bodySent_ = 0;
    moreBody_ = false;
    hasLength_ = false;
    declared_ = 0;
    // The exchange leaves sendingChain_ empty, so the caller's pointer takes over keeping the
    // partitions alive.
    return std::exchange(sendingChain_, BufferChainPtr());
}

void ServerResponseWriter::sendContinue() {
    if (state_ != State::Idle) {
        return;
    }
    const ConstBuffer region{kContinue, std::strlen(kContinue)};
    state_ = State::Continue;
    socket_->send(&region, 1, makeDelegate<&ServerResponseWriter::onContinueSent>(this));
}

void ServerResponseWriter::onContinueSent(size_t, int error) {
    owner_.onClientTookBytes();
    state_ = State::Idle;
    if (failed(error)) {
        return;
    }
    // start() was called while the 100 Continue was out and left its request and sink in the
    // members. The head goes out directly here, without the extra turn of HeadQueued.
    if (startQueued_) {
        startQueued_ = false;
        sendHead();
    }
}

void ServerResponseWriter::start(std::shared_ptr<HttpRequest> request,
                                 std::shared_ptr<DataSinkImpl<BufferChainPtr>> sink) {
    if (state_ != State::Idle && state_ != State::Continue) {
        throw std::logic_error("Response already started");
    }
    request_ = std::move(request);
    sink_ = std::move(sink);
    if (state_ == State::Continue) {
        startQueued_ = true;
        return;
    }
    if (request_->response()->hasMoreBody()) {
        // A streamed body's first piece is usually on its way in this very turn;
        // waiting one turn sends it with the head, in one write.
        state_ = State::HeadQueued;
        // The state is looked at again when the turn comes: a reset() in between leaves Idle, and
        // the request and sink that sendHead() needs are gone.
        reactor_->post(liveness_, [this] {
            if (state_ == State::HeadQueued) {
                sendHead();
            }
        });
        return;
    }
    sendHead();
}

void ServerResponseWriter::sendHead() {
    HttpRequest::Response& response = *request_->response();
    MessageHeaders& head = response.headers();
    // A Date already in the response is kept. Fields have to be added before head.data() is taken
    // below, or the region sent would not cover them.
    if (head.find(httpheader::Date) == head.end()) {
        head.addField(sectionOf(httpheader::Date),
                      sectionOf(formatHttpDate(reactor_->timeProvider()->now())));
    }
    // The client needs telling only when its request would have kept the connection open. A
    // Connection field the response already carries is left alone.
    if (response.closesConnection() && request_->keepAlive() &&
        head.find(httpheader::Connection) == head.end()) {
        head.addField(sectionOf(httpheader::Connection), sectionOf("close"));
    }
    sendList_.clear();
    sendList_.push_back({head.data(), static_cast<size_t>(head.size())});
    const std::vector<uint8_t>& body = response.inlineBody();
    if (!body.empty()) {
        sendList_.push_back({body.data(), body.size()});
    }
    // Has to be set before appendChain(), which adds to it: 4 inline bytes and a first chain of 6
    // make 10.
    bodySent_ = body.size();
    DataSinkImpl<BufferChainPtr>& sink = *sink_;
    // The head is final from here on, and so is the body it announces.
    moreBody_ = response.hasMoreBody();
    hasLength_ = response.declaredLength(declared_);
    // The first piece joins the head only if it fits the declared length. With 10 declared and 4
    // inline, a piece of 6 goes along, while one of 7 stays in the sink, and sendBody() reports
    // the mismatch after the head is out.
    if (moreBody_ && sink.hasInput() &&
        (!hasLength_ || body.size() + sink.element().size() <= declared_)) {
        const BufferChainPtr chain = sink.element();
        sink.discard();
        appendChain(chain);
    }
    if (kMessageLog.isEnabled(log::Debug)) {
        logf(kMessageLog, log::Debug, "to %s:\n%s", remote_, loggableHead(head));
    }
    state_ = State::Head;
    socket_->send(sendList_.data(), sendList_.size(),
                  makeDelegate<&ServerResponseWriter::onHeadSent>(this));
}

// True means the owner has been told of the failure; the completions then return without starting
// another send.
bool ServerResponseWriter::failed(int error) {
    if (error == 0) {
        return false;
    }
    logf(kLog, log::Warning, "%s Error sending response, code %d", prefix_, error);
    owner_.onWriteFailed();
    return true;
}

void ServerResponseWriter::onHeadSent(size_t, int error) {
    owner_.onClientTookBytes();
    // sendBody() returns in any other state, so this must come before the call below.
    state_ = State::BodyIdle;
    if (failed(error)) {
        return;
    }
    sendingChain_.reset();
    if (moreBody_) {
        sendBody();
    } else {
        owner_.onResponseWritten();
    }
}

// Called by the sink and by the completions alike. A call made while a send is out returns and
// leaves the piece in the sink, where the completion's own call finds it.
void ServerResponseWriter::sendBody() {
    if (state_ != State::BodyIdle) {
        return;
    }
    HttpRequest::Response& response = *request_->response();
    DataSinkImpl<BufferChainPtr>& sink = *sink_;
    if (sink.hasInput()) {
        const BufferChainPtr chain = sink.element();
        sink.discard();
        // Tested before sending, so the excess never reaches the socket: with 10 declared and 8
        // sent, a chain of 3 is dropped whole.
        if (hasLength_ && bodySent_ + chain.size() > declared_) {
            logf(kLog, log::Notice, "%s Response body longer than its Content-Length, closing",
                 prefix_);
            owner_.onBodyMismatch();
            return;
        }
        sendChain(chain);
        return;
    }
    // The end is considered only after waiting input, so a source that finishes with a piece still
    // in the sink gets that piece sent first.
    if (!sink.sourceFinished()) {
        return;
    }
    if (response.isChunked()) {
        const ConstBuffer region{kLastChunk, std::strlen(kLastChunk)};
        state_ = State::LastChunk;
        socket_->send(&region, 1, makeDelegate<&ServerResponseWriter::onLastChunkSent>(this));
        return;
    }
    // The comparison also keeps the unsigned subtraction below from wrapping: 100 declared and 60
    // sent is 40 short.
    if (hasLength_ && bodySent_ < declared_) {
        logf(kLog, log::Notice, "%s Response body ended %u bytes short, closing", prefix_,
             declared_ - bodySent_);
        owner_.onBodyMismatch();
        return;
    }
    owner_.onResponseWritten();
}

void ServerResponseWriter::sendChain(const BufferChainPtr& chain) {
    // appendChain() only adds regions, so those of the previous send must go first.
    sendList_.clear();
    appendChain(chain);
    state_ = State::BodyChain;
    socket_->send(sendList_.data(), sendList_.size(),
                  makeDelegate<&ServerResponseWriter::onBodySent>(this));
}

// The chain's partitions go out as they are, between the chunk's size line and
// its CR LF when the body is chunked.
void ServerResponseWriter::appendChain(const BufferChainPtr& chain) {
    const bool chunked = request_->response()->isChunked();
    // Held until the send completes, because the regions added below point into the chain's
    // partitions.
    sendingChain_ = chain;
    int length = 0;
    if (chunked) {
        // One print yields both line ends. A chain of 26 bytes gives "1A\r\n\r\n", length 6: the
        // first 4 bytes are the size line, and the last 2 go out after the data to close the
        // chunk.
        length = std::snprintf(chunkHeader_.data(), chunkHeader_.size(), "%llX\r\n\r\n",
                               static_cast<unsigned long long>(chain.size()));
        sendList_.push_back({chunkHeader_.data(), static_cast<size_t>(length - 2)});
    }
    for (BufferHeader* part = chain.get()->first(); part != nullptr; part = part->next) {
        if (part->size > 0) {
            sendList_.push_back({part->data(), part->size});
        }
    }
    if (chunked) {
        sendList_.push_back({chunkHeader_.data() + length - 2, 2});
    }
    // Counts body bytes only, without the chunk framing, so it can be compared with declared_.
    bodySent_ += chain.size();
}

void ServerResponseWriter::onBodySent(size_t, int error) {
    owner_.onClientTookBytes();
    state_ = State::BodyIdle;
    sendingChain_.reset();
    if (failed(error)) {
        return;
    }
    sendBody();
}

void ServerResponseWriter::onLastChunkSent(size_t, int error) {
    owner_.onClientTookBytes();
    state_ = State::BodyIdle;
    if (failed(error)) {
        return;
    }
    owner_.onResponseWritten();
}

// The text is stored in refusal_ because the region points into it. state_ is overwritten
// unchecked, so the caller must have no other send out.
void ServerResponseWriter::refuse(const HttpStatus& status, const char* text) {
    refusal_ = refusalText(status, text);
    const ConstBuffer region{refusal_.data(), refusal_.size()};
    state_ = State::Refusal;
    socket_->send(&region, 1, makeDelegate<&ServerResponseWriter::onRefusalSent>(this));
}

// The error is ignored: a refusal ends in the same report either way, and onWriteFailed() is not
// called for it.
void ServerResponseWriter::onRefusalSent(size_t, int) {
    owner_.onRefusalWritten();
}

}  // namespace quorvel
