#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::ffmpeg::testing {

// What a test tells the fake acceleration contexts it hands to the code under test,
// and what it learns back. Shared by the test and every context made with it;
// thread-safe, because decoders free their device references on pool threads.
class FakeAccelerationControl {
public:
    // Contexts made after this call throw std::runtime_error with `message`.
    void failCreation(std::string message);
    // Contexts made after this call construct again.
    void allowCreation();
    // Contexts made after this call offer, for H.264, a decoder that cannot read the
    // first packet, as a GPU decoder that refuses the stream.
    void failFirstPacket(bool fail);

    // Contexts constructed and not yet destroyed: the GPU decoders handed out.
    int liveContexts() const { return liveContexts_.load(); }
    // Device contexts FFmpeg has not yet freed. A codec context's device reference
    // keeps one alive after its acceleration context is gone.
    int liveDevices() const { return liveDevices_.load(); }

    // Called by the fake contexts and their devices as they come and go.
    void liveContextsChanged(int by) { liveContexts_ += by; }
    void liveDevicesChanged(int by) { liveDevices_ += by; }

private:
    friend class FakeAccelerationContext;

    struct Settings {
        std::optional<std::string> creationFailure;
        bool firstPacketFailure = false;
    };

    Settings settings() const;

    mutable std::mutex mutex_;
    Settings settings_;
    std::atomic<int> liveContexts_{0};
    std::atomic<int> liveDevices_{0};
};

}  // namespace quorvel::ffmpeg::testing
