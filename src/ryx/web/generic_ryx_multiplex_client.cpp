/*
 * Runs many channel connections over one transport: it connects the transport, numbers the
 * channels and routes received objects. An attempt either finds the transport up or joins a
 * waiting list, the first one on an idle transport starting the connect. The result goes to every
 * waiting client still alive, and each builds its connection and takes a number on a later reactor
 * turn. The channel table holds connections weakly, so releasing a connection frees its number for
 * reuse without any call. The timed sweep clears the marks of gone channels and tells the device.
 * The transport callbacks keep the shared state alive by a local reference, since the code they
 * call may release its owners.
 */
#include "ryx/web/generic_ryx_multiplex_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "ryx/web/generic_ryx_connection.h"
#include "ryx/web/ryx_buffered_transport.h"

namespace quorvel {

namespace {
const Logger kLog("ryxmplex");
}

const Duration GenericRyxMultiplexClient::kSweepInterval = Duration::seconds(10);

// ---- Channel connect client ----

GenericRyxMultiplexClient::ChannelConnectClient::ChannelConnectClient(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<TransportState> transportState,
    std::shared_ptr<BufferChainAllocator> allocator, std::shared_ptr<SamplePool> samplePool,
    std::string name)
    : reactor_(std::move(reactor)),
      transportState_(std::move(transportState)),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)),
      transport_(transportState_->transport()->transport()),
      name_(std::move(name)) {}

void GenericRyxMultiplexClient::ChannelConnectClient::connect(const Completion& completion) {
    if (completion_) {
        throw std::logic_error("Connect client can only be used once until reset");
    }
    // Throws std::bad_weak_ptr, nothing changed, for a client not held by a shared
    // pointer: the waiting list could never reach it.
    const std::weak_ptr<ChannelConnectClient> self = shared_from_this();
    completion_ = completion;
    const int state = transport_->state();
    if (state == RyxTransport::Connected) {
        // Even with the transport up, the result is posted, so a completion never runs inside
        // connect.
        onTransportConnected(true);
        return;
    }
    // Registered before the transport's connect, which may fail at once.
    transportState_->addWaiting(self);
    // In any other state a connect is already under way, and its result will reach the entry just
    // added.
    if (state == RyxTransport::Idle) {
        transportState_->connectTransport();
    }
}

// Covers both stages of an attempt: leaving the list stops a result still awaited, and replacing
// the token lets go of a finish already posted. With the completion empty, connect may be called
// again.
void GenericRyxMultiplexClient::ChannelConnectClient::reset() {
    transportState_->removeWaiting(this);
    completion_ = {};
    token_ = AsyncHandle();
}

void GenericRyxMultiplexClient::ChannelConnectClient::onTransportConnected(bool ok) {
    // The lambda holds a bare pointer to the client, so it relies on the token, a member that goes
    // with the client.
    reactor_->post(token_, [this, ok] { finish(ok); });
}

void GenericRyxMultiplexClient::ChannelConnectClient::finish(bool ok) {
    if (!ok) {
        deliver(nullptr);
        return;
    }
    // Built before it has a number, because the table needs a connection to point at. If no number
    // is free, it is destroyed with its channel still -1.
    auto connection = std::make_shared<GenericRyxConnection>(reactor_, transportState_->transport(),
                                                             allocator_, samplePool_);
    const int channel = transportState_->takeChannel(connection);
    if (channel < 0) {
        deliver(nullptr);
        return;
    }
    connection->setChannel(channel);
    logf(kLog, log::Info, "[%s] Created connection for channel %d", transportState_->name(),
         channel);
    deliver(connection);
}

void GenericRyxMultiplexClient::ChannelConnectClient::deliver(
    const std::shared_ptr<RyxConnection>& connection) {
    // The completion is moved out first, so it may start a new attempt or release this client; no
    // member is touched after the call. After a reset it is empty and nothing is called.
    if (const Completion completion = std::exchange(completion_, {})) {
        completion(connection);
    }
}

// ---- Transport state ----

GenericRyxMultiplexClient::TransportState::TransportState(
    std::shared_ptr<RyxBufferedTransport> transport, std::string name)
    : relay_(std::make_shared<ConnectRelay>()), name_(std::move(name)) {
    relay_->state = this;
    // The transport as everyone gets it from here: holding it holds the relay.
    struct Held {
        std::shared_ptr<RyxBufferedTransport> transport;
        std::shared_ptr<ConnectRelay> relay;
    };
    auto held = std::make_shared<Held>(Held{std::move(transport), relay_});
    RyxBufferedTransport* const raw = held->transport.get();
    // Points at the buffered transport but counts references on Held, so each copy given to a
    // connection keeps the relay alive too. The raw pointer is read beforehand because held is
    // moved from here.
    transport_ = std::shared_ptr<RyxBufferedTransport>(std::move(held), raw);
}

GenericRyxMultiplexClient::TransportState::~TransportState() {
    // The channel connections may keep the transport; it must not call back here,
    // neither with objects nor with the end of a connect under way.
    relay_->state = nullptr;
    transport_->transport()->setHandler(nullptr);
}

void GenericRyxMultiplexClient::TransportState::connectTransport() {
    transport_->transport()->connect(makeDelegate<&ConnectRelay::onResult>(relay_.get()));
}

void GenericRyxMultiplexClient::TransportState::dataReceived(uint32_t channel,
                                                             BufferChainPtr object) {
    // Guards the index below: 255 is the last valid number, and an object for 256 is dropped.
    if (channel >= static_cast<uint32_t>(kChannelCount)) {
        return;
    }
    if (const auto connection = channels_[channel].connection.lock()) {
        // The receiving handler may release the multiplexer and its clients, which would otherwise
        // destroy this state in mid-call.
        const auto self = shared_from_this();
        connection->receiveObject(std::move(object));
    }
}

void GenericRyxMultiplexClient::TransportState::transportLost() {
    logf(kLog, log::Info, "[%s] Transport disconnected", name_);
    // Error handlers may release the multiplexer and its clients.
    const auto self = shared_from_this();
    // Waiting attempts only get their failure posted here, so none of their completions runs
    // before the loop below.
    onConnectResult(false);
    for (Channel& channel : channels_) {
        const auto connection = channel.connection.lock();
        // The entry is emptied before the error handler runs, so its number is already free by
        // then and no later sweep sends a close for it. The local reference keeps the connection
        // alive until its handler has returned.
        channel = Channel();
        if (connection) {
            connection->onTransportLost();
        }
    }
}

void GenericRyxMultiplexClient::TransportState::onConnectResult(bool ok) {
    // The list is taken whole, so each entry gets one result: a connect that ends after the loss
    // was reported finds nobody left from before it.
    const std::vector<std::weak_ptr<ChannelConnectClient>> waiting = std::exchange(waiting_, {});
    for (const auto& entry : waiting) {
        if (const auto client = entry.lock()) {
            client->onTransportConnected(ok);
        }
    }
}

int GenericRyxMultiplexClient::TransportState::takeChannel(
    const std::shared_ptr<GenericRyxConnection>& connection) {
    for (int number = 1; number < kChannelCount; ++number) {
        Channel& channel = channels_[static_cast<size_t>(number)];
        // Looks at the connection, not at inUse, so a number is reusable before any sweep has seen
        // it go. With 5 and 10 both released, 5 is given out next. An entry never used counts as
        // expired too.
        if (channel.connection.expired()) {
            channel.connection = connection;
            channel.inUse = true;
            return number;
        }
    }
    return -1;
}

bool GenericRyxMultiplexClient::TransportState::sweep() {
    bool live = false;
    // Gone numbers are collected first, since whether any channel lives is known only after the
    // whole table is read. With 1 and 3 live and 2 gone, 2 is closed; with all three gone, nothing
    // is sent.
    std::vector<int> gone;
    for (int number = 0; number < kChannelCount; ++number) {
        Channel& channel = channels_[static_cast<size_t>(number)];
        if (!channel.inUse) {
            continue;
        }
        if (!channel.connection.expired()) {
            live = true;
        } else {
            gone.push_back(number);
            // Cleared even when no close is sent, so a number is reported gone once per use.
            channel.inUse = false;
        }
    }
    if (live) {
        for (const int number : gone) {
            logf(kLog, log::Info, "[%s] Closing channel %d", name_, number);
            transport_->transport()->closeChannel(number);
        }
    }
    return live;
}

void GenericRyxMultiplexClient::TransportState::addWaiting(
    const std::weak_ptr<ChannelConnectClient>& client) {
    waiting_.push_back(client);
}

void GenericRyxMultiplexClient::TransportState::removeWaiting(const ChannelConnectClient* client) {
    std::erase_if(waiting_, [client](const std::weak_ptr<ChannelConnectClient>& entry) {
        const auto held = entry.lock();
        // Also drops entries whose client no longer exists.
        return !held || held.get() == client;
    });
}

// ---- Multiplexer ----

GenericRyxMultiplexClient::GenericRyxMultiplexClient(
    std::shared_ptr<Reactor> reactor, std::shared_ptr<RyxTransport> transport,
    std::shared_ptr<BufferChainAllocator> allocator, std::shared_ptr<SamplePool> samplePool)
    : reactor_(std::move(reactor)),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)),
      name_(transport->targetName()),
      sweepTimer_(reactor_) {
    transport->enableMultiplex(true);
    auto buffered = std::make_shared<RyxBufferedTransport>(transport);
    transportState_ = std::make_shared<TransportState>(std::move(buffered), name_);
    // The transport gets a bare pointer, which the state's destructor takes back.
    transport->setHandler(transportState_.get());
    sweepTimer_.start(
        kSweepInterval, [this] { sweep(); }, true);
}

GenericRyxMultiplexClient::~GenericRyxMultiplexClient() = default;

std::shared_ptr<RyxConnectClient> GenericRyxMultiplexClient::newConnectClient() {
    // Counts as busy from the moment a client is asked for until the next sweep, which judges by
    // live channels alone.
    idle_ = false;
    return std::make_shared<ChannelConnectClient>(reactor_, transportState_, allocator_,
                                                  samplePool_, name_);
}

void GenericRyxMultiplexClient::sweep() {
    idle_ = !transportState_->sweep();
}

}  // namespace quorvel
