#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class AsioReactor;
class AsioSocketFactory;
class AsyncSocketFactory;
class AsyncSslSocketFactory;
class BufferChainAllocator;
class BufferPool;
class ContextAudio;
class DirectSoundDevice;
class HttpClient;
class LocalNetworkInfo;
class MultiVideoPlayer;
class NameResolver;
class RandomSource;
class Reactor;
class SamplePool;
class SecureSocketWrapper;
class TarvoDecoderFactory;

// The root of one host context: it makes, owns and hands out the engine's shared
// services, and runs the reactor's loop on the host's thread. Natives made for the
// host hold the context (or the services they need) by shared pointer, so it dies
// with its last holder, on whatever thread that is.
//
// The getters copy pointers that never change after construction: any thread, with
// or without the reactor lock. reportPlayer runs under the reactor lock.
class NativeContext {
public:
    // Throws what a service's construction throws (for example "Failed to create SSL
    // client context"). Without a sound device the context has no DirectSound
    // device and works without audio.
    NativeContext();
    // Releases the services under the reactor lock; does not stop the loop, so the
    // host stops it and lets run() return first.
    ~NativeContext();
    NativeContext(const NativeContext&) = delete;
    NativeContext& operator=(const NativeContext&) = delete;

    std::shared_ptr<Reactor> getReactor() const;
    std::shared_ptr<AsyncSocketFactory> getSocketFactory() const;
    std::shared_ptr<AsyncSocketFactory> getSecureSocketFactory() const;
    std::shared_ptr<SecureSocketWrapper> getSecureSocketWrapper() const;
    std::shared_ptr<BufferChainAllocator> getAllocator() const;
    std::shared_ptr<NameResolver> getNameResolver() const;
    std::shared_ptr<LocalNetworkInfo> getLocalNetworkInfo() const;
    std::shared_ptr<RandomSource> getRandomSource() const;
    std::shared_ptr<TarvoDecoderFactory> getDecoderFactory() const;
    std::shared_ptr<SamplePool> getSamplePool() const;
    std::shared_ptr<HttpClient> getHttpClient() const;
    // Empty when the context has no audio.
    std::shared_ptr<DirectSoundDevice> getDirectSoundDevice() const;

    // Every playback group's player ever reported, in order; dead ones stay.
    const std::vector<std::weak_ptr<MultiVideoPlayer>>& getPlayers() const { return players_; }
    void reportPlayer(const std::shared_ptr<MultiVideoPlayer>& player);

    // Certificates the HTTPS clients trust besides the system's store: a PEM file
    // or a directory of hashed PEM files. Throws std::runtime_error "Failed to load
    // verify file" / "Failed to load verify directory" and changes nothing then.
    void addTrustAnchors(const std::string& path);

    // Runs the loop on the calling thread until stop(). A failure of the loop
    // propagates as the reactor's error.
    void run();
    // Any thread; a second call does nothing.
    void stop();

    // The sizes of the hidden window the DirectSound device is made for.
    static constexpr int kAudioWindowSize = 32;
    static constexpr uint64_t kBufferPartitionBytes = 1024;
    static constexpr uint64_t kBufferGrowthBytes = 65536;
    static constexpr uint64_t kMaxHttpConnections = 256;
    static constexpr uint64_t kMaxHttpConnectionsPerDestination = 8;

private:
    std::shared_ptr<AsioReactor> reactor_;
    std::shared_ptr<AsioSocketFactory> socketFactory_;
    std::shared_ptr<AsyncSslSocketFactory> secureSocketFactory_;
    std::shared_ptr<BufferPool> allocator_;
    std::shared_ptr<SamplePool> samplePool_;
    std::shared_ptr<NameResolver> nameResolver_;
    std::shared_ptr<LocalNetworkInfo> localNetworkInfo_;
    std::shared_ptr<RandomSource> randomSource_;
    std::shared_ptr<HttpClient> httpClient_;
    std::unique_ptr<ContextAudio> audio_;
    std::shared_ptr<TarvoDecoderFactory> decoderFactory_;
    std::vector<std::weak_ptr<MultiVideoPlayer>> players_;
};

}  // namespace quorvel
