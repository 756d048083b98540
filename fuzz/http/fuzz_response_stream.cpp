// Plays arbitrary bytes as a server's answer to one POST, in receives of a size
// the first byte chooses, through the whole client: head search and parsing,
// framing decisions, body decoding and delivery. Every exchange must end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/system_time_provider.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/reactor/asio_reactor.h"
#include "http/client/http_exchange.h"
#include "http/client/net_http_client.h"
#include "http/client/web_client_request.h"
#include "http/message/section_of.h"
#include "http/testing/scripted_connector_factory.h"

using namespace quorvel;

namespace {

struct Done {
    void onDone() { done = true; }
    bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // A reactor of its own per input: whatever one exchange leaves queued (its
    // time-outs among them) goes with it instead of piling up across inputs.
    const auto reactor = std::make_shared<AsioReactor>(std::make_shared<SystemTimeProvider>());
    static const auto buffers = std::make_shared<BufferPool>(1024);
    const size_t step = 1 + data[0] % 200;
    std::vector<std::string> pieces;
    for (size_t at = 1; at < size; at += step) {
        pieces.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
    }
    auto connectors = std::make_shared<testing::ScriptedConnectorFactory>(
        reactor, std::vector<std::vector<std::string>>{pieces});
    Done done;
    {
        auto client = std::make_shared<NetHttpClient>(reactor, buffers, connectors);
        auto request = client->createRequest(sectionOf("POST"), sectionOf("http"),
                                             sectionOf("device"), sectionOf("/api"));
        auto exchange = std::make_shared<HttpExchange>(reactor, request);
        exchange->start(makeDelegate<&Done::onDone>(&done), "body");
        for (int turn = 0; turn < 200000 && !done.done; ++turn) {
            reactor->ioContext().restart();
            if (reactor->ioContext().poll() == 0 && !done.done) {
                std::abort();
            }
        }
        if (!done.done) {
            std::abort();
        }
    }
    reactor->ioContext().restart();
    reactor->ioContext().poll();
    return 0;
}
