#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "http/websocket/websocket.h"

// Whole messages over a WebSocket for tests: collected on the reactor thread and
// read on the test thread, sent one after another, or echoed back.
namespace quorvel::testing {

struct Message {
    websocket::MessageType type = websocket::None;
    std::string data;
};

// Puts messages together from reads on the reactor thread; the test thread reads
// what has arrived. While paused, no read is outstanding.
class MessageCollector {
public:
    void start(WebSocket& webSocket) {
        webSocket_ = &webSocket;
        reading_ = true;
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        webSocket.receive(&region, 1, makeDelegate<&MessageCollector::onReceived>(this));
    }
    void pause() { paused_ = true; }
    void resume() {
        paused_ = false;
        if (!reading_) {
            start(*webSocket_);
        }
    }

    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    int closeError() const {
        std::lock_guard lock(mutex_);
        return closeError_;
    }

private:
    void onReceived(size_t bytes, websocket::MessageType type, bool endOfMessage, int error,
                    bool closed) {
        reading_ = false;
        {
            std::lock_guard lock(mutex_);
            if (closed || error != 0) {
                closed_ = true;
                closeError_ = error;
                return;
            }
            current_.type = type;
            current_.data.append(buffer_.data(), bytes);
            if (endOfMessage) {
                messages_.push_back(std::move(current_));
                current_ = Message();
            }
        }
        if (!paused_) {
            start(*webSocket_);
        }
    }

    std::string buffer_ = std::string(16384, '\0');
    WebSocket* webSocket_ = nullptr;
    bool paused_ = false;
    bool reading_ = false;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    Message current_;
    bool closed_ = false;
    int closeError_ = 0;
};

// Sends messages one after the other on the reactor thread.
class MessageSender {
public:
    MessageSender(WebSocket& webSocket, std::vector<Message> messages)
        : webSocket_(webSocket), messages_(std::move(messages)) {}

    void start() { sendNext(); }
    int completed() const { return completed_; }
    int failures() const { return failures_; }

private:
    void sendNext() {
        const Message& message = messages_[static_cast<size_t>(completed_)];
        const ConstBuffer buffer{message.data.data(), message.data.size()};
        webSocket_.startMessage(message.type);
        webSocket_.send(&buffer, 1, true, makeDelegate<&MessageSender::onSent>(this));
    }
    void onSent(size_t, int error) {
        failures_ += error != 0 ? 1 : 0;
        if (++completed_ < static_cast<int>(messages_.size())) {
            sendNext();
        }
    }

    WebSocket& webSocket_;
    std::vector<Message> messages_;
    std::atomic<int> completed_{0};
    std::atomic<int> failures_{0};
};

// Sends every message it receives back with its type, frame by frame, and lets the
// WebSocket go once the connection has closed, which closes the socket, as a
// server does. Reactor thread only.
class MessageEcho {
public:
    void start(std::shared_ptr<WebSocket> webSocket, std::shared_ptr<Reactor> reactor) {
        webSocket_ = std::move(webSocket);
        reactor_ = std::move(reactor);
        receiveNext();
    }
    bool closed() const { return closed_; }

private:
    void receiveNext() {
        const MutableBuffer region{buffer_.data(), buffer_.size()};
        webSocket_->receive(&region, 1, makeDelegate<&MessageEcho::onReceived>(this));
    }
    void onReceived(size_t bytes, websocket::MessageType type, bool endOfMessage, int error,
                    bool closed) {
        if (closed || error != 0) {
            finish();
            return;
        }
        if (!inMessage_) {
            webSocket_->startMessage(type);
        }
        inMessage_ = !endOfMessage;
        const ConstBuffer region{buffer_.data(), bytes};
        webSocket_->send(&region, 1, endOfMessage, makeDelegate<&MessageEcho::onSent>(this));
    }
    void onSent(size_t, int error) {
        if (error != 0) {
            finish();
            return;
        }
        receiveNext();
    }
    // Not inside the WebSocket's own callback.
    void finish() {
        closed_ = true;
        reactor_->post(handle_, [this] { webSocket_.reset(); });
    }

    std::string buffer_ = std::string(65536, '\0');
    std::shared_ptr<WebSocket> webSocket_;
    std::shared_ptr<Reactor> reactor_;
    bool inMessage_ = false;
    std::atomic<bool> closed_{false};
    AsyncHandle handle_;
};

}  // namespace quorvel::testing
