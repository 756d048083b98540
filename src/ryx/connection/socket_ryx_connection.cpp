#include "ryx/connection/socket_ryx_connection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_codec.h"

namespace quorvel {

namespace {

const Logger kLog("ryxsocket");

// The DEBUG line of each type that is parsed and handed on; null for the others.
const char* parsingLine(uint32_t type) {
    switch (type) {
        case ryx::objecttype::kAudioInfo:
            return "Parsing audio header";
        case ryx::objecttype::kControlMessage:
            return "Parsing control message";
        case ryx::objecttype::kSampleAck:
            return "Parsing sample ack";
        case ryx::objecttype::kSectionHeader:
            return "Parsing section header";
        case ryx::objecttype::kTrackHeader:
            return "Parsing track header";
        case ryx::objecttype::kVideoInfo:
            return "Parsing video header";
        default:
            return nullptr;
    }
}

// Calls `visit(data, bytes)` on each partition's bytes from `offset` into the
// chain on, while it returns true.
template <typename Visit>
void forEachRegionFrom(BufferChain& chain, uint64_t offset, Visit visit) {
    for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
        if (offset >= part->size) {
            offset -= part->size;
            continue;
        }
        if (!visit(part->data() + offset, part->size - offset)) {
            return;
        }
        offset = 0;
    }
}

}  // namespace

// Held across a call out (the handler, the error handler, the sender's unblock
// Delegate) that may destroy the connection: alive() then says false. A weak
// token without atomic operations (the connection is reactor-only), as one is
// held for every received sample; the last of the connection and its guards
// frees it.
class SocketRyxConnection::LifeGuard {
public:
    explicit LifeGuard(const SocketRyxConnection& connection)
        : liveness_(connection.liveness_.get()) {
        ++liveness_->holders;
    }
    ~LifeGuard() { drop(liveness_); }
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;

    bool alive() const { return !liveness_->destroyed; }
    static void drop(Liveness* liveness) {
        if (--liveness->holders == 0) {
            delete liveness;
        }
    }

private:
    Liveness* const liveness_;
};

namespace {

// The length field counts the whole object, so a sample's payload must leave room
// for its header within 32 bits.
constexpr uint64_t kMaxSentPayloadBytes =
    std::numeric_limits<uint32_t>::max() - SocketRyxConnection::kSampleHeaderBytes;

}  // namespace

SocketRyxConnection::SocketRyxConnection(std::shared_ptr<AsyncSocket> socket,
                                         std::shared_ptr<BufferChainAllocator> allocator,
                                         std::shared_ptr<SamplePool> samplePool)
    : socket_(std::move(socket)),
      samplePool_(std::move(samplePool)),
      allocator_(std::move(allocator)),
      local_(socket_->remoteAddress().isLoopback()),
      liveness_(new Liveness),
      buffers_(std::make_shared<IoBuffers>()) {
    startRead();
}

void SocketRyxConnection::LivenessRelease::operator()(Liveness* liveness) const noexcept {
    liveness->destroyed = true;
    LifeGuard::drop(liveness);
}

SocketRyxConnection::~SocketRyxConnection() {
    // Marked before the socket goes, in case releasing it calls out.
    liveness_->destroyed = true;
    releaseIo();
}

const char* SocketRyxConnection::nameOf(ReceiveState state) {
    switch (state) {
        case ReceiveState::ObjectHeader:
            return "ObjectHeader";
        case ReceiveState::Body:
            return "Body";
        case ReceiveState::SampleData:
            return "SampleData";
        case ReceiveState::HeldSample:
            return "HeldSample";
        case ReceiveState::Failed:
            return "Failed";
    }
    return "?";
}

// ---- Receiving ----

void SocketRyxConnection::drive() {
    const LifeGuard guard(*this);
    bool goOn = true;
    while (goOn && guard.alive()) {
        if (!hasBytesForState()) {
            startRead();
            return;
        }
        switch (receive_.state) {
            case ReceiveState::ObjectHeader:
                goOn = stepObjectHeader();
                break;
            case ReceiveState::Body:
                goOn = stepBody();
                break;
            case ReceiveState::SampleData:
                goOn = stepSampleData();
                break;
            case ReceiveState::HeldSample:
            case ReceiveState::Failed:
                goOn = false;
                break;
        }
    }
}

// Whether the current state's bytes are all in; in SampleData, first moves what
// the buffer holds of them into the sample.
bool SocketRyxConnection::hasBytesForState() {
    switch (receive_.state) {
        case ReceiveState::ObjectHeader:
            return buffered() >= kObjectHeaderBytes;
        case ReceiveState::Body:
            return buffered() >= receive_.wanted;
        case ReceiveState::SampleData:
            fillSampleFromBuffer();
            return receive_.filled == receive_.wanted;
        case ReceiveState::HeldSample:
        case ReceiveState::Failed:
            return true;
    }
    return true;
}

void SocketRyxConnection::fillSampleFromBuffer() {
    const uint64_t count = std::min(buffered(), receive_.wanted - receive_.filled);
    const uint8_t* from = bufferedBytes();
    uint64_t left = count;
    forEachRegionFrom(*receive_.sample->data.get(), receive_.filled,
                      [&](uint8_t* to, uint64_t room) {
                          const uint64_t bytes = std::min(room, left);
                          std::memcpy(to, from, bytes);
                          from += bytes;
                          left -= bytes;
                          return left > 0;
                      });
    receive_.filled += count;
    bufferStart_ += count;
}

void SocketRyxConnection::startRead() {
    if (!isConnected()) {
        logf(kLog, log::Error,
             "Requested a read on a disconnected socket, this shouldn't happen...");
        return;
    }
    uint8_t* const buffer = buffers_->received.data();
    bool completeFill = false;
    switch (receive_.state) {
        case ReceiveState::ObjectHeader:
        case ReceiveState::Body:
            // Less than one header and body is left, so moving it to the front is
            // cheap and gives the read the rest of the buffer.
            std::memmove(buffer, buffer + bufferStart_, buffered());
            bufferEnd_ = buffered();
            bufferStart_ = 0;
            readBuffers_.assign(
                1, MutableBuffer{buffer + bufferEnd_, kReceiveBufferBytes - bufferEnd_});
            break;
        case ReceiveState::SampleData:
            // The buffer has been emptied into the sample: the rest of its data
            // goes straight into it, so a large payload is not copied.
            bufferStart_ = 0;
            bufferEnd_ = 0;
            readBuffers_.clear();
            forEachRegionFrom(*receive_.sample->data.get(), receive_.filled,
                              [this](uint8_t* to, uint64_t room) {
                                  readBuffers_.push_back(MutableBuffer{to, room});
                                  return true;
                              });
            completeFill = true;
            break;
        case ReceiveState::HeldSample:
        case ReceiveState::Failed:
            return;
    }
    socket_->receive(readBuffers_.data(), readBuffers_.size(), completeFill,
                     makeDelegate<&SocketRyxConnection::onReceived>(this));
}

void SocketRyxConnection::onReceived(size_t bytes, int error, bool endOfStream) {
    if (receive_.state == ReceiveState::HeldSample || receive_.state == ReceiveState::Failed) {
        return;
    }
    if (error != 0 || endOfStream) {
        logf(kLog, log::Info, "Receive failed: %d, %d", error, endOfStream ? 1 : 0);
        fail();
        return;
    }
    if (receive_.state == ReceiveState::SampleData) {
        receive_.filled += bytes;
    } else {
        bufferEnd_ += bytes;
    }
    drive();
}

bool SocketRyxConnection::stepObjectHeader() {
    const uint8_t* const bytes = bufferedBytes();
    bufferStart_ += kObjectHeaderBytes;
    BigEndianReader reader(bytes, bytes + kObjectHeaderBytes);
    ryx::ObjectHeader header;
    if (!ryx::readObjectHeader(reader, header)) {
        logf(kLog, log::Warning, "Failed to read object header");
        fail();
        return false;
    }
    logf(kLog, log::Debug, "Read object header type 0x%x, size %u", header.type, header.length);
    receive_ = Receive{};
    receive_.type = header.type;
    receive_.length = header.length;
    if (header.type == ryx::objecttype::kSample && header.length >= kSampleHeaderBytes) {
        return startSample();
    }
    // Below 8 the length wraps to a huge body, so it fails as too big.
    const uint64_t body = static_cast<uint32_t>(header.length - kObjectHeaderBytes);
    if (header.length < kObjectHeaderBytes || body > kMaxBodyBytes) {
        logf(kLog, log::Notice, "Non-sample object too big (%u bytes)", header.length);
        fail();
        return false;
    }
    logf(kLog, log::Debug, "Waiting for object body, size %u", body);
    receive_.wanted = body;
    receive_.state = ReceiveState::Body;
    return true;
}

bool SocketRyxConnection::stepBody() {
    logf(kLog, log::Debug, "Got object body, size %u", receive_.wanted);
    const uint8_t* const body = bufferedBytes();
    bufferStart_ += receive_.wanted;
    const LifeGuard guard(*this);
    dispatchBody(body);
    if (!guard.alive() || receive_.state == ReceiveState::Failed) {
        return false;
    }
    receive_ = Receive{};
    return true;
}

void SocketRyxConnection::dispatchBody(const uint8_t* body) {
    if (handler_ == nullptr) {
        return;
    }
    const char* line = parsingLine(receive_.type);
    if (line == nullptr) {
        // A newer device may send objects this engine does not know; the body is
        // bounded like any other, so it is skipped and reading goes on.
        logf(kLog, log::Info, "Received unknown object: 0x%x", receive_.type);
        return;
    }
    logf(kLog, log::Debug, line);
    BigEndianReader reader(body, body + receive_.wanted);
    ryx::dispatchObjectOfType(receive_.type, reader, *handler_);
}

bool SocketRyxConnection::startSample() {
    if (!samplePool_) {
        logf(kLog, log::Warning, "This connection doesn't handle media samples");
        fail();
        return false;
    }
    const uint64_t payload = receive_.length - kObjectHeaderBytes;
    if (payload > maxSampleBytes_) {
        logf(kLog, log::Notice, "Sample too big (%u bytes, at most %u)", payload, maxSampleBytes_);
        fail();
        return false;
    }
    try {
        receive_.sample = samplePool_->allocateSample(0, payload);
    } catch (const std::bad_alloc&) {
        logf(kLog, log::Warning, "No sample buffer for %u bytes", payload);
        fail();
        return false;
    }
    logf(kLog, log::Debug, "Waiting for sample data, size %u", payload);
    receive_.wanted = payload;
    receive_.state = ReceiveState::SampleData;
    return true;
}

bool SocketRyxConnection::stepSampleData() {
    logf(kLog, log::Debug, "Got sample data, size %u", receive_.wanted);
    // Nobody else holds the sample's chain yet, so its header is cut off in place.
    BufferChain& chain = *receive_.sample->data.get();
    BufferHeader* first = chain.first();
    BigEndianReader reader(first->data(), first->data() + first->size);
    ryx::SampleHeader header;
    const uint64_t cut = ryx::readSampleHeader(reader, header)
                             ? header.dataOffset - kObjectHeaderBytes
                             : std::numeric_limits<uint64_t>::max();
    if (cut > chain.size()) {
        // Unreadable, or its payload would start past its end: dropped, and the
        // stream goes on with the next object.
        receive_ = Receive{};
        return true;
    }
    // The holder's mark stays on whichever partition now comes first.
    chain.clearFlag();
    consumeBufferChain(chain, cut);
    chain.setFlag();
    receive_.sample->info = ryx::toSampleInfo(header);
    receive_.state = ReceiveState::HeldSample;
    return deliverHeldSample();
}

// Offers the held sample; true when reading goes on.
bool SocketRyxConnection::deliverHeldSample() {
    if (handler_ == nullptr) {
        // Nobody to take it: dropped, as objects are while no handler is set.
        receive_ = Receive{};
        return true;
    }
    const LifeGuard guard(*this);
    const bool taken = handler_->handleSample(receive_.sample);
    if (!guard.alive() || receive_.state != ReceiveState::HeldSample) {
        return false;
    }
    if (!taken) {
        logf(kLog, log::Debug, "Handler refused the sample; holding it");
        return false;
    }
    receive_ = Receive{};
    return true;
}

void SocketRyxConnection::onHandlerUnblocked() {
    if (receive_.state != ReceiveState::HeldSample) {
        return;
    }
    const LifeGuard guard(*this);
    if (deliverHeldSample() && guard.alive()) {
        drive();
    }
}

// ---- Sending ----

void SocketRyxConnection::throwIfReset() const {
    if (receive_.state == ReceiveState::Failed) {
        throw std::logic_error("Connection has been reset");
    }
}

template <typename Record>
void SocketRyxConnection::sendObject(const Record& record) {
    throwIfReset();
    // Throws, nothing queued, when the object cannot be framed or no buffer is free:
    // an object that cannot go out is never queued empty.
    BufferChainPtr chain = ryx::serializeObject(record, allocator_);
    enqueue(Entry{EntryKind::Object, std::move(chain), false});
}

void SocketRyxConnection::setUnblockCallback(const Delegate<void()>& callback) {
    senderUnblock_ = callback;
}

bool SocketRyxConnection::handleSample(MediaSamplePtr sample) {
    throwIfReset();
    if (sampleInFlight_) {
        sampleRefused_ = true;
        return false;
    }
    const uint64_t payload = sample->data.size();
    if (payload > kMaxSentPayloadBytes) {
        logf(kLog, log::Warning,
             "Cannot send a sample of %u bytes: its length needs more than 32 bits", payload);
        throw std::runtime_error("Failed to serialize message");
    }
    // One sample is in flight at a time, so its header has a buffer of its own and
    // needs no allocation that could fail and leave the sender waiting.
    uint8_t* header = buffers_->sampleHeader.data();
    BigEndianWriter writer(header, header + kSampleHeaderBytes);
    if (ryx::writeSampleHeader(writer, sample->info, 0, payload) != kSampleHeaderBytes) {
        logf(kLog, log::Warning, "Cannot send a sample of %u bytes", payload);
        throw std::runtime_error("Failed to serialize message");
    }
    logf(kLog, log::Debug, "SocketRyxConnection::handle (%u %u %u)", kSampleHeaderBytes,
         kSampleHeaderBytes, payload);
    sampleInFlight_ = true;
    // An empty payload is not queued: the header's write then ends the sample.
    const LifeGuard guard(*this);
    enqueue(Entry{EntryKind::SampleHeader, BufferChainPtr(), payload == 0});
    if (payload != 0 && guard.alive() && receive_.state != ReceiveState::Failed) {
        enqueue(Entry{EntryKind::SampleData, sample->data, true});
    }
    return true;
}

void SocketRyxConnection::handleSampleAck(const ryx::SampleAck& ack) {
    throwIfReset();
    logf(kLog, log::Debug, "Sending sample ack: %u", ack.sampleNumber);
    sendObject(ack);
}

void SocketRyxConnection::handleAudioInfoHeader(const ryx::TrackAudioInfo& info) {
    sendObject(info);
}

void SocketRyxConnection::handleVideoInfoHeader(const ryx::TrackVideoInfo& info) {
    sendObject(info);
}

void SocketRyxConnection::handleTrackHeader(const ryx::TrackDescription& track) {
    sendObject(track);
}

void SocketRyxConnection::handleSectionHeader(const ryx::SectionHeader& section) {
    throwIfReset();
    logf(kLog, log::Debug, "Sending section header: %u/%u/%u, %s", section.firstFlag ? 1 : 0,
         section.secondFlag ? 1 : 0, section.cookie, section.text);
    sendObject(section);
}

void SocketRyxConnection::handleControlMessage(const ryx::ControlMessage& message) {
    throwIfReset();
    logf(kLog, log::Debug, "Sending control message: %u/%u/%u/%u", message.kind, message.code,
         message.status, message.sequence);
    sendObject(message);
}

void SocketRyxConnection::enqueue(Entry entry) {
    if (queue_.size() >= kMaxQueuedObjects) {
        logf(kLog, log::Warning, "Send queue full (%u objects): the peer is not reading",
             queue_.size());
        fail();
        return;
    }
    queue_.push_back(std::move(entry));
    if (queue_.size() == 1) {
        startWrite();
    }
}

uint64_t SocketRyxConnection::entryBytes(const Entry& entry) const {
    return entry.kind == EntryKind::SampleHeader ? kSampleHeaderBytes : entry.chain.size();
}

void SocketRyxConnection::appendWriteBuffers(const Entry& entry) {
    if (entry.kind == EntryKind::SampleHeader) {
        writeBuffers_.push_back(ConstBuffer{buffers_->sampleHeader.data(), kSampleHeaderBytes});
        return;
    }
    for (BufferHeader* part = entry.chain.get()->first(); part != nullptr; part = part->next) {
        writeBuffers_.push_back(ConstBuffer{part->data(), part->size});
    }
}

void SocketRyxConnection::startWrite() {
    writeBuffers_.clear();
    writingEntries_ = 0;
    writingBytes_ = 0;
    for (const Entry& entry : queue_) {
        const uint64_t bytes = entryBytes(entry);
        if (writingEntries_ > 0 && writingBytes_ + bytes > kMaxWriteBytes) {
            break;
        }
        appendWriteBuffers(entry);
        ++writingEntries_;
        writingBytes_ += bytes;
    }
    socket_->send(writeBuffers_.data(), writeBuffers_.size(),
                  makeDelegate<&SocketRyxConnection::onWritten>(this));
}

void SocketRyxConnection::onWritten(size_t bytes, int error) {
    if (queue_.empty() || writingEntries_ == 0) {
        return;
    }
    if (error != 0 || bytes != writingBytes_) {
        logf(kLog, log::Info, "Send failed: %d, %u of %u bytes written", error, bytes,
             writingBytes_);
        fail();
        return;
    }
    bool endsSample = false;
    for (; writingEntries_ > 0; --writingEntries_) {
        endsSample = endsSample || queue_.front().endsSample;
        queue_.pop_front();
    }
    writingBytes_ = 0;
    if (endsSample) {
        sampleInFlight_ = false;
    }
    if (!queue_.empty()) {
        startWrite();
    }
    if (endsSample && std::exchange(sampleRefused_, false) && senderUnblock_) {
        senderUnblock_();
    }
}

// ---- Wiring ----

void SocketRyxConnection::setHandler(RyxHandler* handler) {
    handler_ = handler;
    if (handler_ != nullptr) {
        handler_->setUnblockCallback(makeDelegate<&SocketRyxConnection::onHandlerUnblocked>(this));
    }
}

void SocketRyxConnection::setErrorHandler(std::function<void()> handler) {
    errorHandler_ = std::move(handler);
}

bool SocketRyxConnection::isConnected() {
    return socket_ != nullptr && receive_.state != ReceiveState::Failed;
}

SocketAddress SocketRyxConnection::remoteAddress() {
    return socket_ ? socket_->remoteAddress() : SocketAddress();
}

// ---- Failure ----

void SocketRyxConnection::fail() {
    if (receive_.state == ReceiveState::Failed) {
        return;
    }
    logf(kLog, log::Debug, "Connection reset in %s", nameOf(receive_.state));
    releaseIo();
    receive_ = Receive{};
    receive_.state = ReceiveState::Failed;
    sampleInFlight_ = false;
    sampleRefused_ = false;
    if (errorHandler_) {
        // Called from a copy: the handler may release this connection.
        const std::function<void()> handler = errorHandler_;
        handler();
    }
}

void SocketRyxConnection::releaseIo() {
    auto leftovers = std::make_shared<Leftovers>();
    leftovers->buffers = buffers_;
    for (size_t i = 0; i < writingEntries_ && i < queue_.size(); ++i) {
        leftovers->written.push_back(std::move(queue_[i].chain));
    }
    writingEntries_ = 0;
    writingBytes_ = 0;
    if (receive_.state == ReceiveState::SampleData) {
        leftovers->sample = std::move(receive_.sample);
    }
    queue_.clear();
    receive_.sample.reset();
    socket_->attach(std::move(leftovers));
    socket_->cancel();
}

}  // namespace quorvel
