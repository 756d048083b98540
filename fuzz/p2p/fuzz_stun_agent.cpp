// Datagrams from a peer through the STUN agent while one request waits: the first
// byte picks whether FINGERPRINT is required and whether the datagram is answered
// as the response to the waiting request; nothing may throw or complete the
// request without a valid MESSAGE-INTEGRITY.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/random_source.h"
#include "foundation/base/time_provider.h"
#include "p2p/stun/net_stun_agent.h"

namespace {

using namespace quorvel;

// Steady time stays at 0, so by this clock none of the 100 ms given to sendRequest passes during a
// run, and what happens depends on the input bytes alone.
class StillClock : public TimeProvider {
public:
    Time now() override { return Time(1); }
    SteadyTime steadyNow() override { return SteadyTime(0); }
};

// Whatever is drawn from here is the same in each run, so an input that traps once traps again.
// fill writes 0, 1, 2 and so on, starting over at 0 after 255.
class FixedBytes : public RandomSource {
public:
    uint32_t next32() override { return 7; }
    uint64_t next64() override { return 7; }
    void fill(uint8_t* buffer, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<uint8_t>(i);
        }
    }
};

// Drops what is sent and never calls a handler, so the one way a datagram reaches the agent is the
// direct handleMessage call below.
class SilentSocket : public AsyncSocket {
public:
    void bind(const SocketAddress&) override {}
    void connect(const SocketAddress&, const ConnectHandler&) override {}
    void send(const ConstBuffer*, size_t, const SendHandler&) override {}
    void sendTo(const SocketAddress&, const ConstBuffer*, size_t) override {}
    void receive(const MutableBuffer*, size_t, bool, const ReceiveHandler&) override {}
    void receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) override {}
    void setSockOpt(int, int, const void*, size_t) override {}
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }
    SocketAddress localAddress() override { return {}; }
    SocketAddress remoteAddress() override { return {}; }
    SocketAddress transportAddress() override { return {}; }
    void cancel() override {}
    void attach(std::shared_ptr<void>) override {}
};

// Target of the delegate given to handleMessage. It runs the credential check and the error reader
// on the message it gets and drops their answers, since a throw or a crash is what counts here.
struct Requests {
    void take(const std::shared_ptr<stun::Message>& message, const std::shared_ptr<AsyncSocket>&,
              const SocketAddress&) {
        message->checkUsernameAndIntegrity("local:remote", "password");
        message->errorCode();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte holds the option bits. Without it the range from data + 1 to data + size
    // would run backwards.
    if (size == 0) {
        return 0;
    }
    const SocketAddress peer(inet::IPv4, "192.0.2.1", 3478);
    stun::NetStunAgent agent(std::make_shared<StillClock>(), std::make_shared<FixedBytes>());
    auto socket = std::make_shared<SilentSocket>();
    auto request = std::make_shared<stun::Message>(stun::MessageClass::Request,
                                                   stun::kMethodBinding, agent.newTransactionId());
    AsyncHandle owner;
    bool completed = false;
    agent.sendRequest(owner, request, socket, peer, Duration::milliseconds(100), "password",
                      [&](unsigned result, std::shared_ptr<stun::Message> response,
                          const SocketAddress&, const SocketAddress&) {
                          // A result other than kResponse leaves this false, and the test below
                          // then stops before it touches response.
                          completed = result == stun::StunAgent::kResponse;
                          if (completed && !response->checkMessageIntegrity("password")) {
                              __builtin_trap();  // an unverified response completed it
                          }
                      });
    // A copy, because the input is const and the header may be patched below. An input of one byte
    // gives an empty datagram.
    std::vector<uint8_t> datagram(data + 1, data + size);
    // Bit 1 asks for the patch and bit 0, further down, for the fingerprint, so a first byte of 3
    // does both. The patch writes bytes 4 to 19, the magic cookie and transaction ID of a STUN
    // header, hence the size check; the type and length stay as the input gave them.
    if ((data[0] & 2) != 0 && datagram.size() >= stun::kHeaderSize) {
        // Aim at the waiting transaction, so that matching and integrity run.
        std::copy(request->data() + 4, request->data() + 20, datagram.begin() + 4);
    }
    Requests requests;
    agent.handleMessage(socket, peer, datagram.data(), datagram.size(), (data[0] & 1) != 0,
                        makeDelegate<&Requests::take>(&requests));
    // Comes after the datagram, so the timers run on whatever state handling it left behind.
    agent.processTimers();
    static_cast<void>(completed);
    return 0;
}
