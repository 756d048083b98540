#include <cstddef>
#include <cstdint>
#include <memory>

#include "clients/backchannel/backchannel_test_doubles.h"
#include "clients/backchannel/ryx_backchannel_connector.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_object_reader.h"

using namespace quorvel;

// Input: "ctrl" bodies one after the other, as a device sends them to an open
// back channel; each message's sequence is taken as the last request's when its
// first byte is odd, so that StartBackchannel responses reach the parser. Nothing a
// device sends may throw out of the connector or break its state. Each input has
// its own stepped reactor, run after every message: what the connector posts runs,
// and whatever is still queued (its timers) goes with the input instead of piling
// up in a reactor that lives for the whole run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reactor = std::make_shared<testing::SteppedReactor>();
    auto connectClient = std::make_shared<testing::ManualConnectClient>();
    auto connection = std::make_shared<testing::RecordingConnection>();
    auto connector = std::make_shared<RyxBackchannelConnector>(
        reactor, connectClient, std::vector<BackchannelRequest>{{"a", nullptr}, {"b", nullptr}});
    connector->start();
    connectClient->complete(connection);
    BigEndianReader reader(data, data + size);
    // Bounded by the input: every message takes at least one byte.
    for (size_t round = 0; round < size && connection->handler != nullptr; ++round) {
        const bool matchSequence = reader.remaining() > 0 && (data[reader.position()] & 1) != 0;
        ryx::ControlMessage message;
        if (!ryx::readControlMessage(reader, message)) {
            break;
        }
        if (matchSequence && !connection->controls.empty()) {
            message.sequence = connection->controls.back().sequence;
        }
        connection->handler->handleControlMessage(message);
        reactor->runReady();
    }
    connector.reset();
    reactor->runReady();
    return 0;
}
