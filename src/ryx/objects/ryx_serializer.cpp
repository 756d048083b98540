/*
 * Turns protocol records into buffer chains ready to send. The public functions wrap the matching
 * write function in a lambda and pass it to serialize, which writes straight into one pool
 * partition and trims the chain to the written length. When that write returns 0, the same lambda
 * runs again over growing scratch memory, and the result is copied into a longer chain. A write
 * function must therefore give the same bytes on every run. Failures leave as std::runtime_error
 * after a warning in the log.
 */
#include "ryx/objects/ryx_serializer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"

namespace quorvel::ryx {

namespace {

const Logger kLog("ryxconn");

// A null allocator leaves the chain empty, so it ends in the same warning and exception as an
// allocator that has run out. Callers may rely on at least one partition in the result.
BufferChainPtr allocateChain(BufferChainAllocator* allocator, uint64_t bytes) {
    BufferChainPtr chain;
    if (allocator != nullptr) {
        chain.reset(allocator->allocate(bytes));
    }
    if (!chain || chain.get()->empty()) {
        logf(kLog, log::Warning, "Failed to allocate buffer chain of size %u", bytes);
        // GenericRyxConnection::handleSample compares this text to tell a passing shortage from an
        // object that cannot be written, so both strings must change together.
        throw std::runtime_error("Failed to allocate buffers for outgoing message");
    }
    return chain;
}

[[noreturn]] void failSerialization(const char* recordName) {
    logf(kLog, log::Warning, "Failed to serialize message of type %s", recordName);
    throw std::runtime_error("Failed to serialize message");
}

// Fills the partitions in order, the last one perhaps in part: 1500 bytes over partitions of 1024
// are copied as 1024 and then 476.
void copyIntoChain(const std::vector<uint8_t>& bytes, size_t length, BufferChain& chain) {
    size_t copied = 0;
    for (BufferHeader* partition = chain.first(); partition != nullptr && copied < length;
         partition = partition->next) {
        const size_t count = std::min<size_t>(partition->size, length - copied);
        std::copy_n(bytes.data() + copied, count, partition->data());
        copied += count;
    }
}

// An object too long for one partition: written into growing scratch memory, then
// copied over as many partitions as it takes. Rare, so the copy does not matter.
template <typename Write>
BufferChainPtr serializeAcrossPartitions(const char* recordName, const Write& write,
                                         BufferChainAllocator* allocator, uint64_t firstTry) {
    std::vector<uint8_t> scratch;
    // Doubles up to the cap and tries the cap itself: from 2048 the sizes run 4096, 8192 and so on
    // to 65536. firstTry must be above zero, because doubling zero would never reach the cap.
    for (uint64_t capacity = std::min(firstTry, kMaxSerializedObjectBytes);;
         capacity = std::min(capacity * 2, kMaxSerializedObjectBytes)) {
        scratch.resize(capacity);
        // A new writer starts the object over at the front of the buffer, so nothing of the failed
        // attempt remains in the counted bytes.
        BigEndianWriter writer(scratch.data(), scratch.data() + scratch.size());
        const size_t length = write(writer);
        if (length != 0) {
            // The chain is requested once the length is known, so it needs no trimming.
            BufferChainPtr chain = allocateChain(allocator, length);
            copyIntoChain(scratch, length, *chain.get());
            return chain;
        }
        // A 0 does not tell lack of room from a string too long for its length field, so the
        // latter also runs through all sizes before it fails here.
        if (capacity == kMaxSerializedObjectBytes) {
            failSerialization(recordName);
        }
    }
}

template <typename Write>
BufferChainPtr serialize(const char* recordName, const Write& write,
                         const std::shared_ptr<BufferChainAllocator>& allocator) {
    const uint64_t partitionSize = allocator ? allocator->partitionSize() : 0;
    BufferChainPtr chain = allocateChain(allocator.get(), partitionSize);
    // The writer needs contiguous memory, so it gets the first partition alone, even if the chain
    // has more.
    BufferHeader* first = chain.get()->first();
    BigEndianWriter writer(first->data(), first->data() + first->size);
    const size_t length = write(writer);
    if (length == 0) {
        // Gives the partition back before the longer chain is requested, so a nearly empty pool
        // can use it again.
        chain.reset();
        return serializeAcrossPartitions(recordName, write, allocator.get(), partitionSize * 2);
    }
    // Partitions that resize trims off land in cut and are given back at once. For an ack, the
    // chain keeps one partition with a size of 16.
    BufferChain cut;
    chain.get()->resize(length, cut);
    cut.release();
    return chain;
}

}  // namespace

BufferChainPtr serializeObject(const ControlMessage& message,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kControlMessage,
        [&](BigEndianWriter& writer) { return writeControlMessage(writer, message); }, allocator);
}

BufferChainPtr serializeObject(const SampleAck& ack,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kSampleAck,
        [&](BigEndianWriter& writer) { return writeSampleAck(writer, ack); }, allocator);
}

BufferChainPtr serializeObject(const SectionHeader& section,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kSectionHeader,
        [&](BigEndianWriter& writer) { return writeSectionHeader(writer, section); }, allocator);
}

BufferChainPtr serializeObject(const TrackAudioInfo& info,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kAudioInfoHeader,
        [&](BigEndianWriter& writer) { return writeAudioInfoHeader(writer, info); }, allocator);
}

BufferChainPtr serializeObject(const TrackVideoInfo& info,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kVideoInfoHeader,
        [&](BigEndianWriter& writer) { return writeVideoInfoHeader(writer, info); }, allocator);
}

BufferChainPtr serializeObject(const TrackDescription& track,
                               const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kTrackHeader,
        [&](BigEndianWriter& writer) { return writeTrackHeader(writer, track); }, allocator);
}

// The payload enters through the length field alone: 1000 bytes give a chain of 36 bytes whose
// length field says 1036. The largest payload that fits is 4294967295 - 36 = 4294967259 bytes.
BufferChainPtr serializeSampleHeader(const SampleInfo& info, uint64_t payloadLength,
                                     const std::shared_ptr<BufferChainAllocator>& allocator) {
    return serialize(
        recordname::kSampleInfo,
        [&](BigEndianWriter& writer) { return writeSampleHeader(writer, info, 0, payloadLength); },
        allocator);
}

}  // namespace quorvel::ryx
