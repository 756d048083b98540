/*
 * Carries the objects of one channel in both directions over a buffered transport. An incoming
 * chain is parsed from a flat copy of its first bytes; a sample then takes over the chain as its
 * payload, while other types go through the dispatcher to the handler. Outgoing records are
 * serialized and sent at once. Outgoing samples go one at a time, and a refused sender is told
 * through the unblock callback when to try again.
 */
#include "ryx/web/generic_ryx_connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_dispatcher.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_serializer.h"
#include "ryx/objects/sample_header_conversion.h"
#include "ryx/web/ryx_buffered_transport.h"

namespace quorvel {

namespace {

const Logger kLog("ryxconn");

// The serializer's text for an empty allocator: a passing shortage, unlike an
// object that cannot be written at all.
constexpr char kNoBufferError[] = "Failed to allocate buffers for outgoing message";

}  // namespace

GenericRyxConnection::GenericRyxConnection(std::shared_ptr<Reactor> reactor,
                                           std::shared_ptr<RyxBufferedTransport> transport,
                                           std::shared_ptr<BufferChainAllocator> allocator,
                                           std::shared_ptr<SamplePool> samplePool)
    : reactor_(std::move(reactor)),
      transport_(std::move(transport)),
      allocator_(std::move(allocator)),
      samplePool_(std::move(samplePool)) {}

// Uses the transport without a check, so the constructor must be given a valid one.
GenericRyxConnection::~GenericRyxConnection() {
    transport_->transport()->closeChannel(channel_);
}

void GenericRyxConnection::receiveObject(BufferChainPtr object) {
    // Objects that arrive without a handler are dropped here; the code below and receiveSample use
    // handler_ unchecked.
    if (handler_ == nullptr) {
        return;
    }
    // A header may be split over partitions, while the reader needs contiguous bytes. Parsing sees
    // at most kMaxParsedBytes of an object; a sample's payload is not limited by this, since it
    // stays in the chain.
    uint8_t bytes[kMaxParsedBytes];
    uint64_t copied = 0;
    for (BufferHeader* part = object.get() ? object.get()->first() : nullptr;
         part != nullptr && copied < kMaxParsedBytes; part = part->next) {
        const uint64_t step = std::min<uint64_t>(part->size, kMaxParsedBytes - copied);
        std::memcpy(bytes + copied, part->data(), step);
        copied += step;
    }
    BigEndianReader reader(bytes, bytes + copied);
    ryx::ObjectHeader header;
    if (!ryx::readObjectHeader(reader, header)) {
        logf(kLog, log::Notice, "Failed to deserialize object header, chain size %u",
             object.size());
        return;
    }
    // A sample needs the chain itself for its payload; for other types the copied bytes are
    // enough.
    if (header.type == ryx::objecttype::kSample) {
        receiveSample(reader, std::move(object));
        return;
    }
    ryx::dispatchObjectOfType(header.type, reader, *handler_);
}

// Expects the reader just behind the type and length that receiveObject has read.
void GenericRyxConnection::receiveSample(BigEndianReader& reader, BufferChainPtr object) {
    ryx::SampleHeader header;
    if (!ryx::readSampleHeader(reader, header)) {
        logf(kLog, log::Notice, "Failed to deserialize sample header");
        return;
    }
    // The offset comes from the wire and counts from the start of the object. An object of 1036
    // bytes with offset 36 leaves 1000 bytes of payload; an offset equal to the size passes and
    // leaves none.
    if (header.dataOffset > object.size()) {
        logf(kLog, log::Notice, "Sample data offset greater than size: %u > %u)", header.dataOffset,
             object.size());
        return;
    }
    BufferChain payload;
    try {
        payload = object.release();
    } catch (const std::logic_error&) {
        logf(kLog, log::Notice, "Sample shared elsewhere cannot be taken; dropped");
        return;
    }
    // Drops the header from the front, so the sample uses the received buffers without copying the
    // payload.
    consumeBufferChain(payload, header.dataOffset);
    MediaSamplePtr sample = samplePool_->makeSample(static_cast<uint32_t>(header.trackId), payload);
    // Replaces the whole info, including anything makeSample has put there.
    sample->info = ryx::toSampleInfo(header);
    // A refused sample is logged and not offered again.
    if (!handler_->handleSample(sample)) {
        logf(kLog, log::Notice, "Handler didn't handle sample %s", sample->info.time);
    }
}

void GenericRyxConnection::onTransportLost() {
    if (errorHandler_) {
        // Called from a copy: the handler may release this connection.
        const std::function<void()> handler = errorHandler_;
        // Members must not be touched after this call, as the connection may already be destroyed.
        handler();
    }
}

void GenericRyxConnection::setUnblockCallback(const Delegate<void()>& callback) {
    unblockCallback_ = callback;
}

// False means the sample was not sent and the unblock callback will follow: from onSampleSent if
// another sample was in flight, or from the reactor if buffers ran out. A header that cannot be
// written at all throws instead.
bool GenericRyxConnection::handleSample(MediaSamplePtr sample) {
    if (sampleInFlight_) {
        // Records that an unblock is owed; without it onSampleSent would stay silent and the
        // sender would keep waiting.
        sampleRefused_ = true;
        return false;
    }
    const uint64_t payload = sample->data.size();
    BufferChainPtr header;
    try {
        header = ryx::serializeSampleHeader(sample->info, payload, allocator_);
    } catch (const std::runtime_error& error) {
        // Both failures have the same exception type, so the text decides. On the rethrow
        // sampleInFlight_ is still false, and later samples can be sent.
        if (std::strcmp(error.what(), kNoBufferError) != 0) {
            throw;
        }
        logf(kLog, log::Warning, "Failed to allocate buffer chain of size %u",
             payload + ryx::kSampleHeaderBytes);
        // Nothing is in flight to end this refusal, so the unblock comes from the
        // reactor; the sender then tries again.
        postUnblock();
        return false;
    }
    // Set before the send, so that a completion arriving during the call would clear it. The other
    // order could leave it set with nothing in flight.
    sampleInFlight_ = true;
    transport_->send(static_cast<uint32_t>(channel_), header, sample->data,
                     makeDelegate<&GenericRyxConnection::onSampleSent>(this));
    return true;
}

// The result is ignored: a failed send ends the flight just as a successful one does.
void GenericRyxConnection::onSampleSent(uint32_t, bool) {
    sampleInFlight_ = false;
    if (sampleRefused_) {
        // Both flags are settled before the callback, because the sender may call handleSample
        // from inside it and be refused again, which sets this flag anew.
        sampleRefused_ = false;
        if (unblockCallback_) {
            unblockCallback_();
        }
    }
}

// Posting lets handleSample return its false before the sender hears the unblock. The callback is
// looked up when the turn runs, so a replacement set in between is the one called.
void GenericRyxConnection::postUnblock() {
    reactor_->post(token_, [this] {
        if (unblockCallback_) {
            unblockCallback_();
        }
    });
}

// Does not wait for a sample in flight. Exceptions of the serializer, a buffer shortage included,
// pass to the caller, with no unblock to follow.
template <typename Record>
void GenericRyxConnection::sendObject(const Record& record) {
    transport_->send(static_cast<uint32_t>(channel_), ryx::serializeObject(record, allocator_));
}

// Called on this connection, the handle methods send to the peer; objects from the peer reach
// handler_ through receiveObject.
void GenericRyxConnection::handleSampleAck(const ryx::SampleAck& ack) {
    sendObject(ack);
}

void GenericRyxConnection::handleAudioInfoHeader(const ryx::TrackAudioInfo& info) {
    sendObject(info);
}

void GenericRyxConnection::handleVideoInfoHeader(const ryx::TrackVideoInfo& info) {
    sendObject(info);
}

void GenericRyxConnection::handleTrackHeader(const ryx::TrackDescription& track) {
    sendObject(track);
}

void GenericRyxConnection::handleSectionHeader(const ryx::SectionHeader& section) {
    sendObject(section);
}

void GenericRyxConnection::handleControlMessage(const ryx::ControlMessage& message) {
    sendObject(message);
}

// Answers for the underlying transport, not for this channel.
bool GenericRyxConnection::isConnected() {
    return transport_->transport()->state() == RyxTransport::Connected;
}

bool GenericRyxConnection::isLocal() {
    return transport_->transport()->isLocal();
}

bool GenericRyxConnection::carriesSamples() {
    return transport_->transport()->carriesSamples();
}

}  // namespace quorvel
