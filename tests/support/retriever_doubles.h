#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/control/stream_token_requester.h"
#include "clients/pipeline/stream_pipeline_element.h"
#include "foundation/reactor/reactor.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/connection/ryx_connection.h"

// Stand-ins for what a stream retriever talks to: a connect client the test
// completes by hand, a connection that records what is sent and holds a refused
// sample as a socket connection does, a token requester the test answers, and a
// counting sink that can hold its element. Reactor thread only.
namespace quorvel::testing {

class HandConnection : public RyxConnection {
public:
    void setHandler(RyxHandler* handler) override {
        handler_ = handler;
        if (handler_ != nullptr) {
            handler_->setUnblockCallback(makeDelegate<&HandConnection::onUnblocked>(this));
        }
    }
    void setErrorHandler(std::function<void()> handler) override {
        errorHandler_ = std::move(handler);
    }
    bool isConnected() override { return connected; }
    bool isLocal() override { return true; }
    SocketAddress remoteAddress() override { return SocketAddress(); }

    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck& ack) override { acks.push_back(ack); }
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription&) override {}
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        if (!refusal.empty()) {
            throw std::logic_error(refusal);
        }
        sent.push_back(message);
    }

    // The device's side: offers a sample; a refused one is held, and nothing else
    // is offered, until the handler unblocks.
    bool offer(MediaSamplePtr sample) {
        if (held || handler_ == nullptr) {
            return false;
        }
        if (!handler_->handleSample(sample)) {
            held = sample;
            return false;
        }
        return true;
    }
    void fail() {
        connected = false;
        if (errorHandler_) {
            const auto handler = errorHandler_;
            handler();
        }
    }
    RyxHandler* handler() const { return handler_; }
    bool hasErrorHandler() const { return static_cast<bool>(errorHandler_); }

    // The StartStream requests sent, in order.
    std::vector<ryx::ControlMessage> starts() const {
        std::vector<ryx::ControlMessage> found;
        for (const auto& message : sent) {
            if (message.code == 1 && message.kind == 0) {
                found.push_back(message);
            }
        }
        return found;
    }
    size_t count(uint32_t code) const {
        size_t n = 0;
        for (const auto& message : sent) {
            n += message.code == code ? 1 : 0;
        }
        return n;
    }

    bool connected = true;
    // When set, every control message throws this, as a transport does for what
    // it can never carry.
    std::string refusal;
    std::vector<ryx::ControlMessage> sent;
    std::vector<ryx::SampleAck> acks;
    MediaSamplePtr held;
    int unblocks = 0;

private:
    void onUnblocked() {
        ++unblocks;
        if (held && handler_ != nullptr) {
            MediaSamplePtr again = held;
            held = MediaSamplePtr();
            if (!handler_->handleSample(again)) {
                held = again;
            }
        }
    }

    RyxHandler* handler_ = nullptr;
    std::function<void()> errorHandler_;
};

class HandConnectClient : public RyxConnectClient {
public:
    void connect(const Completion& completion) override {
        ++attempts;
        completion_ = completion;
    }
    std::string targetName() override { return "hand-device"; }
    void reset() override { completion_ = Completion(); }
    void disconnect() override { ++disconnects; }
    void setServiceName(const std::string&) override {}

    bool attemptPending() const { return static_cast<bool>(completion_); }
    // Completes the pending attempt with `connection`, or with a failure.
    void complete(const std::shared_ptr<RyxConnection>& connection) {
        const Completion completion = completion_;
        completion_ = Completion();
        completion(connection);
    }

    int attempts = 0;
    int disconnects = 0;

private:
    Completion completion_;
};

class HandTokenRequester : public StreamTokenRequester {
public:
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override {
        ++requests;
        owner_ = owner;
        answer_ = answer;
    }
    // Answers the latest request unless its owner is gone; true when delivered.
    bool answer(bool success, const std::string& token, const Duration& validity) {
        if (!answer_ || !owner_.canCall()) {
            return false;
        }
        const Answer answer = answer_;
        answer_ = Answer();
        answer(success, token, validity);
        return true;
    }

    int requests = 0;

private:
    AsyncStub owner_;
    Answer answer_;
};

// Answers every request at once, on the reactor, with one token.
class FixedTokenRequester : public StreamTokenRequester {
public:
    FixedTokenRequester(std::shared_ptr<Reactor> reactor, std::string token)
        : reactor_(std::move(reactor)), token_(std::move(token)) {}
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override {
        reactor_->post(handle_, [this, owner, answer] {
            if (owner.canCall()) {
                answer(true, token_, Duration::seconds(60));
            }
        });
    }

private:
    std::shared_ptr<Reactor> reactor_;
    std::string token_;
    AsyncHandle handle_;
};

// Takes every element at once, unless holding; `onElement` runs for each.
class CountingSink {
public:
    CountingSink() { sink->setReadyCallback(makeDelegate<&CountingSink::onReady>(this)); }

    void release() {
        holding = false;
        if (sink->hasInput()) {
            elements.push_back(sink->element());
            sink->discard();
        }
    }

    size_t samples() const {
        size_t n = 0;
        for (const auto& element : elements) {
            const auto* media = std::get_if<MediaStreamElement>(&element);
            n += media != nullptr && media->sample ? 1 : 0;
        }
        return n;
    }
    std::vector<StreamEvent> events() const {
        std::vector<StreamEvent> found;
        for (const auto& element : elements) {
            if (const auto* event = std::get_if<StreamEvent>(&element)) {
                found.push_back(*event);
            }
        }
        return found;
    }
    std::vector<StreamGapInfo> gaps() const {
        std::vector<StreamGapInfo> found;
        for (const auto& element : elements) {
            if (const auto* gap = std::get_if<StreamGapInfo>(&element)) {
                found.push_back(*gap);
            }
        }
        return found;
    }

    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    std::vector<StreamPipelineElement> elements;
    bool holding = false;
    std::function<void(const StreamPipelineElement&)> onElement;

private:
    void onReady() {
        if (holding || !sink->hasInput()) {
            return;
        }
        const StreamPipelineElement element = sink->element();
        elements.push_back(element);
        sink->discard();
        if (onElement) {
            onElement(element);
        }
    }
};

}  // namespace quorvel::testing
