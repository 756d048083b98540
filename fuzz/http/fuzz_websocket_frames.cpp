// Feeds arbitrary bytes to a WebSocket's frame reader as the peer's stream, cut in
// chunks whose size the first byte chooses (a large stream in at most kMaxChunks
// pieces, so that its cost follows its length and not its length times the turns
// between pieces), while an owner keeps reading. The reactor is a stepped one: work
// runs on this thread, without asking the kernel for events between chunks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "http/websocket/http_web_socket.h"

namespace {

constexpr size_t kMaxChunks = 64;

using quorvel::websocket::MessageType;

class FixedRandomSource : public quorvel::RandomSource {
public:
    uint32_t next32() override { return 0x5A5A5A5A; }
    uint64_t next64() override { return 0x5A5A5A5A5A5A5A5A; }
    void fill(uint8_t* buffer, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<uint8_t>(i * 13 + 7);
        }
    }
};

// Reads on and checks what every completion may claim.
class Owner {
public:
    void start(quorvel::WebSocket& webSocket) {
        webSocket_ = &webSocket;
        const quorvel::MutableBuffer region{buffer_, sizeof buffer_};
        webSocket.receive(&region, 1, quorvel::makeDelegate<&Owner::onReceived>(this));
    }
    size_t delivered = 0;

private:
    void onReceived(size_t bytes, MessageType type, bool, int error, bool closed) {
        if (bytes > sizeof buffer_ || ended_ || (bytes > 0 && type == quorvel::websocket::None)) {
            std::abort();
        }
        delivered += bytes;
        if (closed || error != 0) {
            ended_ = true;
            return;
        }
        start(*webSocket_);
    }

    uint8_t buffer_[4096];
    quorvel::WebSocket* webSocket_ = nullptr;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const auto reactor = std::make_shared<quorvel::testing::SteppedReactor>();
    const uint8_t control = data[0];
    const bool isServer = (control & 1) != 0;
    const bool readAhead = (control & 2) != 0;
    const size_t chunk = std::max<size_t>(1 + (control >> 2) * 3, size / kMaxChunks);
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    auto socket = std::make_shared<quorvel::testing::ScriptedSocket>(reactor);
    std::span<const uint8_t> initial;
    if (readAhead) {
        initial = std::span(data + 1,
                            std::min(stream.size() / 2, quorvel::HttpWebSocket::kHeaderBufferSize));
        stream.remove_prefix(initial.size());
    }
    auto webSocket = std::make_shared<quorvel::HttpWebSocket>(
        reactor, socket, std::make_shared<FixedRandomSource>(), isServer, initial);
    webSocket->setMaxMessageSize(1 << 20);
    Owner owner;
    owner.start(*webSocket);
    while (!stream.empty()) {
        const size_t piece = std::min(chunk, stream.size());
        socket->feed(stream.substr(0, piece));
        stream.remove_prefix(piece);
        reactor->runReady();
    }
    socket->endStream();
    reactor->runReady();
    if (owner.delivered > size) {
        std::abort();
    }
    webSocket.reset();
    reactor->runReady();
    return 0;
}
