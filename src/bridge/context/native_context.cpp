/*
 * Builds the services of one context in order of dependency, hands them out as shared pointers and
 * lets go of them in a chosen order. The reactor comes first because the socket factories, the
 * name resolver, the decoder factory and the HTTP client are made with it. The HTTP client is then
 * put together from the socket factories, the resolver and the buffer pool. Work posted to the
 * reactor runs on the thread that calls run().
 */
#include "bridge/context/native_context.h"

#include <exception>
#include <filesystem>

#include "bridge/context/context_audio.h"
#include "bridge/context/tarvo_decoder_factory.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/base/system_time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/net/system_local_network_info.h"
#include "foundation/reactor/asio_reactor.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/cookies/memory_cookie_store.h"
#include "playback/player/multi_video_player.h"

namespace quorvel {

// Members are initialised in the order the header declares them, and these initialisers read
// earlier members: the socket factory needs reactor_, the secure one needs both. Reordering the
// declarations would hand over empty pointers.
NativeContext::NativeContext()
    : reactor_(std::make_shared<AsioReactor>(std::make_shared<SystemTimeProvider>())),
      socketFactory_(std::make_shared<AsioSocketFactory>(reactor_)),
      // Peers are verified: the host adds its own trust anchors for devices whose
      // certificates the system store does not know (addTrustAnchors).
      secureSocketFactory_(std::make_shared<AsyncSslSocketFactory>(reactor_, socketFactory_)),
      allocator_(std::make_shared<BufferPool>(kBufferPartitionBytes, 0, 0)) {
    allocator_->setMaxGrowthBytes(kBufferGrowthBytes);
    nameResolver_ = std::make_shared<NetNameResolver>(reactor_);
    localNetworkInfo_ = std::make_shared<SystemLocalNetworkInfo>();
    randomSource_ = std::make_shared<PseudoRandomSource>(*reactor_->timeProvider());
    decoderFactory_ = std::make_shared<TarvoDecoderFactory>(reactor_);
    samplePool_ = std::make_shared<SamplePool>(allocator_);
    auto connectorFactory = std::make_shared<NetHttpConnectorFactory>(
        reactor_, socketFactory_, secureSocketFactory_, nameResolver_);
    // Held by its concrete type until the cookie store is set; the member keeps just the
    // HttpClient interface.
    auto httpClient =
        std::make_shared<NetHttpClient>(reactor_, allocator_, connectorFactory, kMaxHttpConnections,
                                        kMaxHttpConnectionsPerDestination);
    httpClient->setCookieStore(std::make_shared<MemoryCookieStore>(reactor_->timeProvider()));
    httpClient_ = httpClient;
    audio_ = std::make_unique<ContextAudio>(kAudioWindowSize);
}

NativeContext::~NativeContext() {
    {
        // The inner block ends the lock before the members are destroyed, since the lock refers to
        // the reactor that reactor_ may be the last to hold.
        ScopedReactorLock lock(*reactor_);
        players_.clear();
        audio_.reset();
        // Users go before what they were built from: the HTTP client before the resolver, the
        // buffer pool and the socket factories, and the sample pool before its allocator. Each
        // reset drops this context's share, so a service with another holder lives on.
        httpClient_.reset();
        randomSource_.reset();
        localNetworkInfo_.reset();
        nameResolver_.reset();
        samplePool_.reset();
        allocator_.reset();
        secureSocketFactory_.reset();
        socketFactory_.reset();
    }
    // The factory holds the decoders' thread pool, so it is let go with the reactor lock already
    // released.
    decoderFactory_.reset();
}

std::shared_ptr<Reactor> NativeContext::getReactor() const {
    return reactor_;
}

std::shared_ptr<AsyncSocketFactory> NativeContext::getSocketFactory() const {
    return socketFactory_;
}

std::shared_ptr<AsyncSocketFactory> NativeContext::getSecureSocketFactory() const {
    return secureSocketFactory_;
}

std::shared_ptr<SecureSocketWrapper> NativeContext::getSecureSocketWrapper() const {
    // The same object as getSecureSocketFactory returns, seen through its other interface.
    return secureSocketFactory_;
}

std::shared_ptr<BufferChainAllocator> NativeContext::getAllocator() const {
    return allocator_;
}

std::shared_ptr<NameResolver> NativeContext::getNameResolver() const {
    return nameResolver_;
}

std::shared_ptr<LocalNetworkInfo> NativeContext::getLocalNetworkInfo() const {
    return localNetworkInfo_;
}

std::shared_ptr<RandomSource> NativeContext::getRandomSource() const {
    return randomSource_;
}

std::shared_ptr<TarvoDecoderFactory> NativeContext::getDecoderFactory() const {
    return decoderFactory_;
}

std::shared_ptr<SamplePool> NativeContext::getSamplePool() const {
    return samplePool_;
}

std::shared_ptr<HttpClient> NativeContext::getHttpClient() const {
    return httpClient_;
}

std::shared_ptr<DirectSoundDevice> NativeContext::getDirectSoundDevice() const {
    // audio_ is set even without a sound device, so it can be dereferenced until the destructor
    // resets it.
    return audio_->device();
}

void NativeContext::reportPlayer(const std::shared_ptr<MultiVideoPlayer>& player) {
    // Stored as a weak pointer, so the list keeps no player alive. Growing the vector can move its
    // elements, so code that walks getPlayers() needs the reactor lock too, as
    // writeDiagnosticsFile does.
    players_.push_back(player);
}

void NativeContext::addTrustAnchors(const std::string& path) {
    // A path that does not exist is not a directory, so it takes the file branch and fails there.
    if (std::filesystem::is_directory(path)) {
        secureSocketFactory_->loadVerifyDirectory(path);
    } else {
        secureSocketFactory_->loadVerifyFile(path);
    }
}

void NativeContext::run() {
    reactor_->run();
}

void NativeContext::stop() {
    reactor_->stop();
}

}  // namespace quorvel
