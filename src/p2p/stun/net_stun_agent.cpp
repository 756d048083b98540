#include "p2p/stun/net_stun_agent.h"

#include <cstdint>
#include <stdexcept>

#include "foundation/log/logger.h"

namespace quorvel::stun {

namespace {

const Logger logger("stunagent");

// Ties the lines of one transaction together.
uintptr_t identity(const void* request) {
    return reinterpret_cast<uintptr_t>(request);
}

}  // namespace

NetStunAgent::NetStunAgent(std::shared_ptr<TimeProvider> timeProvider,
                           std::shared_ptr<RandomSource> randomSource)
    : timeProvider_(std::move(timeProvider)), randomSource_(std::move(randomSource)) {}

NetStunAgent::~NetStunAgent() {
    for (const auto& request : pending_) {
        logf(logger, log::Debug, "Disposing of pending request 0x%x", identity(request.get()));
    }
}

TransactionId NetStunAgent::newTransactionId() {
    uint8_t bytes[TransactionId::kSize];
    randomSource_->fill(bytes, sizeof(bytes));
    return TransactionId(bytes, sizeof(bytes));
}

void NetStunAgent::sendMessage(const std::shared_ptr<Message>& message,
                               const std::shared_ptr<AsyncSocket>& socket,
                               const SocketAddress& destination) {
    // Answers are not paced: a peer that floods us with requests must not hold
    // back our own checks, and the session limits what it answers.
    const ConstBuffer buffer{message->data(), message->size()};
    socket->sendTo(destination, &buffer, 1);
}

TaskHandle NetStunAgent::sendRequest(const AsyncHandle& owner, std::shared_ptr<Message> request,
                                     const std::shared_ptr<AsyncSocket>& socket,
                                     const SocketAddress& destination, Duration rto,
                                     const std::string& integrityKey, ResponseCallback callback) {
    if (request->messageClass() != MessageClass::Request) {
        throw std::logic_error("sendRequest: Not a request");
    }
    auto record = std::make_unique<PendingRequest>();
    record->serial = nextSerial_++;
    record->owner = owner.getStub();
    record->socket = socket;
    record->callback = std::move(callback);
    record->destination = destination;
    record->request = std::move(request);
    record->integrityKey = integrityKey;
    record->rto = rto;
    record->finalWait = Duration(rto.totalMicroseconds() * kFinalWaitFactor);
    PendingRequest* pending = record.get();
    pending_.push_back(std::move(record));
    if (logger.isEnabled(log::Debug)) {
        const SocketAddress local = socket ? socket->localAddress() : SocketAddress();
        logf(logger, log::Debug, "Initiating request 0x%x from %s to %s, rto %ums",
             identity(pending), local, destination, rto.totalMilliseconds());
    }
    if (!process(*pending, timeProvider_->steadyNow())) {
        logf(logger, log::Debug, "Cancelling request 0x%x", identity(pending));
        take(pending);
        throw std::runtime_error("Unexpectedly failed to process request");
    }
    pending->removal = [this, pending] {
        // After its response or failure the record is out of the list already.
        if (std::unique_ptr<PendingRequest> cancelled = take(pending)) {
            logf(logger, log::Debug, "Cancelling request 0x%x", identity(pending));
        }
    };
    return pending->removal.start();
}

bool NetStunAgent::process(PendingRequest& request, SteadyTime now) {
    const bool transmitted = request.transmissionsLeft < kMaxTransmissions;
    const Duration elapsed = now - request.lastTransmission;
    if (request.transmissionsLeft == 0) {
        if (elapsed > request.finalWait) {
            logf(logger, log::Debug, "Request 0x%x timed out", identity(&request));
            return false;
        }
        return true;
    }
    const std::shared_ptr<AsyncSocket> socket = request.socket.lock();
    if (!socket) {
        logf(logger, log::Debug, "Socket for request 0x%x no longer exists", identity(&request));
        return false;
    }
    if (lastTransmission_ && now - *lastTransmission_ < kPacingInterval) {
        return true;
    }
    if (transmitted) {
        if (elapsed < request.rto) {
            return true;
        }
        request.rto = Duration(request.rto.totalMicroseconds() * 2);
    }
    logf(logger, log::Debug, "(Re)sending request 0x%x", identity(&request));
    sendMessage(request.request, socket, request.destination);
    lastTransmission_ = timeProvider_->steadyNow();
    request.lastTransmission = now;
    --request.transmissionsLeft;
    return true;
}

NetStunAgent::PendingRequest* NetStunAgent::firstAfter(uint64_t serial) {
    for (const auto& request : pending_) {
        if (request->serial > serial) {
            return request.get();
        }
    }
    return nullptr;
}

void NetStunAgent::processTimers() {
    const SteadyTime now = timeProvider_->steadyNow();
    // Callbacks may add and remove requests under the walk, so it goes by serial
    // instead of holding an iterator; requests started during it wait for the next.
    const uint64_t lastSerial = nextSerial_ - 1;
    uint64_t serial = 0;
    for (PendingRequest* request = firstAfter(serial);
         request != nullptr && request->serial <= lastSerial; request = firstAfter(serial)) {
        serial = request->serial;
        if (process(*request, now)) {
            continue;
        }
        logf(logger, log::Debug, "Request 0x%x failed, removing", identity(request));
        ResponseCallback callback = std::move(request->callback);
        const bool ownerLives = request->owner.canCall();
        logf(logger, log::Debug, "Cancelling request 0x%x", identity(request));
        take(request);
        if (callback && ownerLives) {
            callback(kFailed, nullptr, SocketAddress(), SocketAddress());
        }
    }
}

bool NetStunAgent::isResponseTo(const PendingRequest& request, const Message& response,
                                const std::shared_ptr<AsyncSocket>& socket,
                                const SocketAddress& source) const {
    return request.request->transactionId() == response.transactionId() &&
           source == request.destination && request.socket.lock() == socket;
}

bool NetStunAgent::handleMessage(const std::shared_ptr<AsyncSocket>& socket,
                                 const SocketAddress& source, const uint8_t* bytes, size_t size,
                                 bool requireFingerprint, const RequestHandler& handler) {
    if (!isStunMessage(bytes, size, requireFingerprint)) {
        return false;
    }
    auto message = std::make_shared<Message>(bytes, size);
    const MessageClass messageClass = message->messageClass();
    if (messageClass == MessageClass::Request || messageClass == MessageClass::Indication) {
        if (handler) {
            handler(message, socket, source);
        }
        return true;
    }
    for (const auto& candidate : pending_) {
        if (!isResponseTo(*candidate, *message, socket, source)) {
            continue;
        }
        PendingRequest* request = candidate.get();
        if (!request->integrityKey.empty() &&
            !message->checkMessageIntegrity(request->integrityKey)) {
            return true;  // forged or corrupted: the transaction goes on
        }
        logf(logger, log::Debug, "0x%x: Got response from %s", identity(request), source);
        std::unique_ptr<PendingRequest> done = take(request);
        logf(logger, log::Debug, "Disposing of pending request 0x%x", identity(request));
        if (done->callback && done->owner.canCall()) {
            done->callback(kResponse, message, source, socket->localAddress());
        }
        return true;
    }
    return true;
}

std::unique_ptr<NetStunAgent::PendingRequest> NetStunAgent::take(const PendingRequest* request) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->get() == request) {
            std::unique_ptr<PendingRequest> taken = std::move(*it);
            pending_.erase(it);
            return taken;
        }
    }
    return nullptr;
}

}  // namespace quorvel::stun
