#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/control/stream_token_requester.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/reactor/asio_reactor.h"
#include "ryx/connect/ryx_connect_client.h"
#include "ryx/connection/ryx_connection.h"

// Doubles for the back channel's unit tests: a connection that records what it is
// handed, a connect client the test completes, a token requester the test answers.
namespace quorvel::testing {

// What a connection was handed, in order: "trak", "ainf", "smpl:<payload>" or
// "ctrl:<code>".
class RecordingConnection final : public RyxConnection {
public:
    void setUnblockCallback(const Delegate<void()>& callback) override { unblock = callback; }
    bool handleSample(MediaSamplePtr sample) override {
        throwIfLost();
        if (refuseSamples) {
            return false;
        }
        std::string payload;
        if (sample->data) {
            for (BufferHeader* part = sample->data.get()->first(); part != nullptr;
                 part = part->next) {
                payload.append(reinterpret_cast<const char*>(part->data()), part->size);
            }
        }
        sent.push_back("smpl:" + payload);
        return true;
    }
    void handleSampleAck(const ryx::SampleAck&) override {}
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override {
        throwIfLost();
        audioInfos.push_back(info);
        sent.push_back("ainf");
    }
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override {}
    void handleTrackHeader(const ryx::TrackDescription& track) override {
        throwIfLost();
        tracks.push_back(track);
        sent.push_back("trak");
    }
    void handleSectionHeader(const ryx::SectionHeader&) override {}
    void handleControlMessage(const ryx::ControlMessage& message) override {
        throwIfLost();
        controls.push_back(message);
        sent.push_back("ctrl:" + std::to_string(message.code));
    }
    void setHandler(RyxHandler* value) override { handler = value; }
    void setErrorHandler(std::function<void()> value) override { errorHandler = std::move(value); }
    bool isConnected() override { return connected; }
    bool isLocal() override { return true; }
    SocketAddress remoteAddress() override { return SocketAddress(); }
    bool carriesSamples() override { return samplesCarried; }

    // The transport is lost: the error handler runs once.
    void fail() {
        connected = false;
        if (errorHandler) {
            const std::function<void()> onError = errorHandler;
            onError();
        }
    }
    // The samples handed over since the last call, payloads only.
    std::vector<std::string> takeSentSamples() {
        std::vector<std::string> samples;
        for (const std::string& entry : sent) {
            if (entry.rfind("smpl:", 0) == 0) {
                samples.push_back(entry.substr(5));
            }
        }
        sent.clear();
        return samples;
    }

    bool connected = true;
    bool refuseSamples = false;
    bool samplesCarried = true;
    RyxHandler* handler = nullptr;
    std::function<void()> errorHandler;
    Delegate<void()> unblock;
    std::vector<std::string> sent;
    std::vector<ryx::ControlMessage> controls;
    std::vector<ryx::TrackDescription> tracks;
    std::vector<ryx::TrackAudioInfo> audioInfos;

private:
    void throwIfLost() const {
        if (!connected) {
            throw std::logic_error("Connection has been reset");
        }
    }
};

// Attempts the test completes; used once until reset, as the socket form is.
class ManualConnectClient final : public RyxConnectClient {
public:
    void connect(const Completion& completion) override {
        if (used) {
            throw std::logic_error("Connect client can only be used once until reset");
        }
        used = true;
        pending = completion;
        ++attempts;
    }
    std::string targetName() override { return "127.0.0.1:8887"; }
    void reset() override {
        used = false;
        pending = Completion();
    }
    void disconnect() override { ++disconnects; }
    void setServiceName(const std::string&) override {}

    bool waiting() const { return static_cast<bool>(pending); }
    // Completes the attempt under way; an empty pointer fails it.
    void complete(const std::shared_ptr<RyxConnection>& connection) {
        const Completion completion = pending;
        pending = Completion();
        used = !connection;
        completion(connection);
    }

    Completion pending;
    bool used = false;
    int attempts = 0;
    int disconnects = 0;
};

// Questions wait until the test answers them; answers to a cancelled question
// are dropped, as the host bridge drops them.
class ManualTokenRequester final : public StreamTokenRequester {
public:
    void requestStreamToken(const AsyncStub& owner, const Answer& answer) override {
        questions.push_back({owner, answer});
    }
    // Answers every open question.
    void answerAll(bool success, const std::string& token, const Duration& validity = Duration()) {
        std::vector<Question> open = std::move(questions);
        questions.clear();
        for (const Question& question : open) {
            if (question.owner.canCall()) {
                question.answer(success, token, validity);
            }
        }
    }

    struct Question {
        AsyncStub owner;
        Answer answer;
    };
    std::vector<Question> questions;
};

// Runs the reactor on this thread until `done` holds or `timeout` passes.
inline bool runReactorUntil(AsioReactor& reactor, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        reactor.ioContext().restart();
        reactor.ioContext().run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An audio block: a pooled sample with `payload` and `time`.
inline MediaSamplePtr audioSample(SamplePool& pool, const std::string& payload, Time time) {
    MediaSamplePtr sample = pool.allocateSample(0, payload.size());
    size_t copied = 0;
    for (BufferHeader* part = sample->data.get()->first(); part != nullptr; part = part->next) {
        std::copy_n(payload.data() + copied, part->size, part->data());
        copied += part->size;
    }
    sample->info.time = time;
    return sample;
}

}  // namespace quorvel::testing
