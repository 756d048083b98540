/*
 * Runs the serializer against a real buffer pool and checks the bytes, the exceptions, the log
 * lines and the pool's balance. Small records are compared with fixed hex strings, while a long
 * control message is read back with the object reader. The failure cases go through tables of
 * inputs and expect an exception with an exact text. Counting the pool's partitions shows that
 * neither failed nor finished objects keep buffers.
 */
#include "ryx/objects/ryx_serializer.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/hex.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/log/logger.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"
#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

// Joins the partitions by their current sizes, so bytes trimmed from a partition do not show up in
// the result.
std::vector<uint8_t> bytesIn(const BufferChainPtr& chain) {
    std::vector<uint8_t> bytes;
    for (BufferHeader* p = chain.get()->first(); p != nullptr; p = p->next) {
        bytes.insert(bytes.end(), p->data(), p->data() + p->size);
    }
    return bytes;
}

std::string hexIn(const BufferChainPtr& chain) {
    const std::vector<uint8_t> bytes = bytesIn(chain);
    return toHex(bytes.data(), bytes.data() + bytes.size());
}

// An allocator that has nothing to give.
class EmptyAllocator : public BufferChainAllocator {
public:
    // The empty chain makes the serializer throw at its first allocation; the partition size below
    // is what the warning then reports.
    BufferChain allocate(uint64_t) override { return {}; }
    uint64_t partitionSize() override { return 1024; }
    void setMaxGrowthBytes(uint64_t) override {}
};

class RyxSerializerTest : public ::testing::Test {
protected:
    // Partitions held by live chains. A test that compares this with zero must first let its
    // chains go.
    uint64_t partitionsInUse() const { return pool_->totalPartitions() - pool_->freePartitions(); }

    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(1024);
    // The same pool under the pointer type that the serializer functions take by reference.
    std::shared_ptr<BufferChainAllocator> allocator_ = pool_;
};

TEST_F(RyxSerializerTest, ChainHoldsExactlyTheObject) {
    struct Case {
        const char* name;
        BufferChainPtr chain;
        const char* expected;
    };
    ControlMessage request;
    request.code = 5;
    // In the ack, 7361636b spells the type, 00000010 is the whole length of 16, and 5 and 7 follow
    // as 32-bit values. In the audio record, 0001 is the track, 01 the channel count, 10 the 16
    // bits per sample and 00001f40 the rate of 8000. In the section, 0007 holds the three flags,
    // 0001 the cookie and 0000 the length of the empty text.
    const Case cases[] = {
        {"sack", serializeObject(SampleAck{5, 7}, allocator_), "7361636b000000100000000500000007"},
        {"ctrl", serializeObject(request, allocator_),
         "6374726c000000120000000500000000"
         "0000"},
        {"ainf", serializeObject(TrackAudioInfo{1, {8000, 1, 16}}, allocator_),
         "61696e6600000010000101100000"
         "1f40"},
        {"vinf", serializeObject(TrackVideoInfo{1, {2, 3}}, allocator_),
         "76696e660000001400010000000000020000"
         "0003"},
        {"ssec", serializeObject(SectionHeader{true, true, true, 1, ""}, allocator_),
         "737365630000000e000700010000"},
        {"trak", serializeObject(TrackDescription{1, {}}, allocator_),
         "7472616b0000002a0001000000000001000000000000000000000000000000000000000000000000"
         "0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexIn(c.chain), c.expected) << c.name;
        // One partition shows that these objects took the direct path.
        EXPECT_EQ(c.chain.get()->partitionCount(), 1u) << c.name;
    }
}

TEST_F(RyxSerializerTest, SampleHeaderChainIs36BytesWhileItsLengthCountsThePayload) {
    SampleInfo info;
    info.trackId = 1;
    const BufferChainPtr chain = serializeSampleHeader(info, 1000, allocator_);
    const std::vector<uint8_t> bytes = bytesIn(chain);
    // The payload is announced but not part of the chain, so the chain ends with the fixed header.
    ASSERT_EQ(bytes.size(), kSampleHeaderBytes);
    BigEndianReader reader(bytes);
    ObjectHeader header;
    ASSERT_TRUE(readObjectHeader(reader, header));
    EXPECT_EQ(header.type, objecttype::kSample);
    // 36 header bytes plus the 1000 of the payload.
    EXPECT_EQ(header.length, 1036u);
}

TEST_F(RyxSerializerTest, StartStreamWithALongTokenGoesOutWholeOverSeveralPartitions) {
    ControlMessage start;
    start.code = 1;
    start.sequence = 4;
    // Too long for one partition, so the direct write returns 0 and the object is built in scratch
    // memory, yet well under the 65535 that a 16-bit length allows.
    start.parameters["streamToken"] = std::string(1500, 'T');
    start.parameters["start"] = "live";
    const BufferChainPtr chain = serializeObject(start, allocator_);
    EXPECT_GT(chain.get()->partitionCount(), 1u);
    const std::vector<uint8_t> bytes = bytesIn(chain);
    BigEndianReader reader(bytes);
    ObjectHeader header;
    ASSERT_TRUE(readObjectHeader(reader, header));
    EXPECT_EQ(header.type, objecttype::kControlMessage);
    // Equality proves that the chain is neither cut short nor padded at the end of its last
    // partition.
    EXPECT_EQ(header.length, bytes.size());
    ControlMessage back;
    // The reader already stands behind the type and length, which is where the body begins.
    ASSERT_TRUE(readControlMessage(reader, back));
    EXPECT_EQ(back.parameters, start.parameters);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST_F(RyxSerializerTest, ObjectThatCannotBeWrittenThrowsAndLogs) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; the
        // allocator comes in as an argument.
        void (*serialize)(const std::shared_ptr<BufferChainAllocator>&);
        const char* recordName;
    };
    const Case cases[] = {
        {"value over a 16-bit length",
         [](const std::shared_ptr<BufferChainAllocator>& allocator) {
             ControlMessage message;
             // 70000 exceeds 65535, the largest 16-bit length, so no buffer size can help.
             message.parameters["token"] = std::string(70000, 'x');
             serializeObject(message, allocator);
         },
         "quorvel::ryx::ControlMessage"},
        {"parameters beyond the largest object",
         [](const std::shared_ptr<BufferChainAllocator>& allocator) {
             ControlMessage message;
             // Each value fits its own length field, but 40 times 2000 is 80000 bytes, above the
             // limit of 65536 for a whole object.
             for (int i = 0; i < 40; ++i) {
                 message.parameters["key" + std::to_string(i)] = std::string(2000, 'v');
             }
             serializeObject(message, allocator);
         },
         "quorvel::ryx::ControlMessage"},
        {"blob over a 16-bit length",
         [](const std::shared_ptr<BufferChainAllocator>& allocator) {
             TrackDescription track{1, {}};
             // The same 16-bit limit, reached through a codec configuration blob instead of a
             // string.
             track.second.configuration.push_back(std::vector<uint8_t>(70000, 1));
             serializeObject(track, allocator);
         },
         "quorvel::tkx::TrackHeader"},
        {"payload over a 32-bit length",
         [](const std::shared_ptr<BufferChainAllocator>& allocator) {
             // The payload alone is 2^32, one more than the length field can hold, although the
             // header itself would fit in 36 bytes.
             serializeSampleHeader(SampleInfo{}, 0x100000000ULL, allocator);
         },
         "quorvel::SampleInfo"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a line logged by an earlier case from satisfying the
        // check.
        testing::LogCapture capture("ryxconn");
        try {
            c.serialize(allocator_);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to serialize message") << c.name;
        }
        EXPECT_TRUE(
            capture.contains(std::string("Failed to serialize message of type ") + c.recordName))
            << c.name;
        // The partition of the direct attempt was given back before the scratch attempts, and
        // those allocate a chain after a successful write, which never comes here.
        EXPECT_EQ(partitionsInUse(), 0u) << c.name << ": nothing is kept";
    }
}

TEST_F(RyxSerializerTest, NoBuffersThrowsAfterAWarning) {
    struct Case {
        const char* name;
        std::shared_ptr<BufferChainAllocator> allocator;
        const char* line;
    };
    // 1024 is the partition size EmptyAllocator reports; without an allocator the serializer asks
    // for 0 bytes.
    const Case cases[] = {
        {"empty allocator", std::make_shared<EmptyAllocator>(),
         "Failed to allocate buffer chain of size 1024"},
        {"no allocator", nullptr, "Failed to allocate buffer chain of size 0"},
    };
    for (const Case& c : cases) {
        testing::LogCapture capture("ryxconn");
        try {
            serializeObject(SampleAck{1, 2}, c.allocator);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to allocate buffers for outgoing message") << c.name;
        }
        const auto lines = capture.lines();
        // Exactly one line: an allocation failure must not also be logged as a serialization
        // failure.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, log::Warning) << c.name;
        EXPECT_EQ(lines[0].text, c.line) << c.name;
    }
}

TEST_F(RyxSerializerTest, TrimmedPartitionsGoBackToThePool) {
    {
        // Both chains live until this scope closes, so the count inside it covers them and the
        // count behind it must be zero.
        const BufferChainPtr first = serializeObject(SampleAck{1, 2}, allocator_);
        ControlMessage start;
        start.parameters["streamToken"] = std::string(3000, 'T');
        const BufferChainPtr second = serializeObject(start, allocator_);
        // The ack accounts for one partition. A first attempt's partition still held for the long
        // message would push the count above this sum.
        EXPECT_EQ(partitionsInUse(), 1u + second.get()->partitionCount());
    }
    EXPECT_EQ(partitionsInUse(), 0u);
}

}  // namespace
}  // namespace quorvel::ryx
