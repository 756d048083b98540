/*
 * Checks the ring in its empty, full, wrapped and grown states, through both the copying calls and
 * the regions. Most data is a counting pattern, so a byte lost or out of place shows as a wrong
 * value. moveTo10 shifts the positions away from 0 first where a test needs data or free space to
 * straddle the end of storage.
 */
#include "foundation/buffers/socket_buffer.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr uint64_t kCapacity = 64;

// Values run upward from first and wrap after 255, so a 256-byte pattern starting at 7 ends at 6.
std::vector<uint8_t> counting(size_t size, uint8_t first = 0) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Positions the ring at readPos = writePos = 10, empty.
void moveTo10(SocketBuffer& ring) {
    // The move is relative: each call shifts both positions by 10, so the position 10 holds only
    // for a new ring.
    const auto bytes = counting(10);
    ASSERT_EQ(ring.write(bytes.data(), 10), 10);
    std::vector<uint8_t> sink(10);
    ASSERT_EQ(ring.read(sink.data(), 10), 10);
}

// Equal positions with a zero count must read as empty. Both are 0, so the free space is one
// region, not two.
TEST(SocketBuffer, NewRingOffersAllItsStorageAndNoData) {
    SocketBuffer ring(kCapacity);
    MutableBuffer free[2];
    ConstBuffer data[2];
    EXPECT_EQ(ring.readRegions(data), 0);
    ASSERT_EQ(ring.writeRegions(free), 1);
    EXPECT_EQ(free[0].size, kCapacity);
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_FALSE(ring.isFull());
}

// Offers 69 bytes to a ring of 64: the first 64 are stored and the other 5 are left with the
// caller. The write position returns to 0, equal to the read position, and only the count tells
// this state from an empty ring.
TEST(SocketBuffer, FullRingUsesEveryByteAndRefusesMore) {
    SocketBuffer ring(kCapacity);
    const auto bytes = counting(kCapacity + 5);
    EXPECT_EQ(ring.write(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(kCapacity));
    EXPECT_TRUE(ring.isFull());
    MutableBuffer free[2];
    ConstBuffer data[2];
    EXPECT_EQ(ring.writeRegions(free), 0);
    ASSERT_EQ(ring.readRegions(data), 1);
    EXPECT_EQ(data[0].size, kCapacity);
    EXPECT_EQ(ring.write(bytes.data(), 1), 0);
}

TEST(SocketBuffer, RegionsSplitAtTheEndOfStorage) {
    {
        SocketBuffer ring(kCapacity);
        moveTo10(ring);
        MutableBuffer free[2];
        ASSERT_EQ(ring.writeRegions(free), 2);
        EXPECT_EQ(free[0].size, kCapacity - 10);
        EXPECT_EQ(free[1].size, 10U);
        // The second region begins at the start of storage and the first at the write position, so
        // their distance is that position.
        EXPECT_EQ(static_cast<uint8_t*>(free[0].data) - static_cast<uint8_t*>(free[1].data), 10);
    }
    {
        SocketBuffer ring(kCapacity);
        moveTo10(ring);
        const auto bytes = counting(kCapacity);
        ASSERT_EQ(ring.write(bytes.data(), static_cast<int>(kCapacity)),
                  static_cast<int>(kCapacity));
        ConstBuffer data[2];
        ASSERT_EQ(ring.readRegions(data), 2);
        EXPECT_EQ(data[0].size, kCapacity - 10);
        EXPECT_EQ(data[1].size, 10U);
        EXPECT_EQ(static_cast<const uint8_t*>(data[0].data)[0], 0);
        // Filling from position 10 puts values 0 to 53 before the end of storage, so the byte at
        // offset 0 is number 54.
        EXPECT_EQ(static_cast<const uint8_t*>(data[1].data)[0], kCapacity - 10);
    }
}

TEST(SocketBuffer, CopiesWrapAcrossTheEndAndKeepByteOrder) {
    SocketBuffer ring(kCapacity);
    moveTo10(ring);
    moveTo10(ring);  // now at 20
    const auto bytes = counting(100, 7);
    // From position 20 the write puts 44 bytes up to the end and 20 at the front. The read splits
    // at the same place, so an error in either copy breaks the comparison below.
    EXPECT_EQ(ring.write(bytes.data(), 100), static_cast<int>(kCapacity));
    std::vector<uint8_t> out(100);
    EXPECT_EQ(ring.read(out.data(), 100), static_cast<int>(kCapacity));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kCapacity, out.begin()));
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_EQ(ring.read(out.data(), 1), 0);
}

TEST(SocketBuffer, ZeroCopyAdvanceWrapsExactlyAtCapacity) {
    SocketBuffer ring(kCapacity);
    MutableBuffer free[2];
    ASSERT_EQ(ring.writeRegions(free), 1);
    std::memset(free[0].data, 0xAB, free[0].size);
    // Advancing by the full capacity brings the position to exactly 64, which must become 0; the
    // wrap test therefore has to include equality.
    ring.advanceWrite(kCapacity);
    ring.advanceRead(kCapacity);
    EXPECT_TRUE(ring.isEmpty());
    // Both positions wrapped to 0: the whole storage is one region again.
    ASSERT_EQ(ring.writeRegions(free), 1);
    EXPECT_EQ(free[0].size, kCapacity);
}

TEST(SocketBuffer, WriteRegionsWrapAndAreCutToTheLimit) {
    SocketBuffer ring(16);
    ASSERT_EQ(ring.write("0123456789", 10), 10);
    char taken[6];
    ASSERT_EQ(ring.read(taken, 6), 6);
    // 4 bytes held at 6..9: the free space is 10..15 then 0..5.
    MutableBuffer regions[2];
    struct Case {
        uint64_t limit;
        int count;
        size_t first;
        size_t second;
    };
    // The limits cover the uncut case, a cut inside the first region, a limit equal to the first
    // region, a cut inside the second (9 is 6 plus 3) and more than the 12 free bytes. Nothing is
    // advanced in the loop, so each case sees the same ring.
    for (const Case& c : {Case{0, 2, 6, 6}, Case{4, 1, 4, 0}, Case{6, 1, 6, 0}, Case{9, 2, 6, 3},
                          Case{100, 2, 6, 6}}) {
        ASSERT_EQ(ring.writeRegionsUpTo(regions, c.limit), c.count) << "limit " << c.limit;
        EXPECT_EQ(regions[0].size, c.first) << "limit " << c.limit;
        if (c.count == 2) {
            EXPECT_EQ(regions[1].size, c.second) << "limit " << c.limit;
        }
    }
    ASSERT_EQ(ring.writeRegionsUpTo(regions, 0), 2);
    std::memcpy(regions[0].data, "ABCDEF", 6);
    std::memcpy(regions[1].data, "GH", 2);
    // Reports 8 bytes as a receive would: 6 in the first region and 2 of the 6 in the second. The
    // write position goes from 10 to 18, then wraps to 2, and the count rises from 4 to 12.
    ring.advanceWrite(8);
    char out[100];
    ASSERT_EQ(ring.read(out, sizeof out), 12);
    EXPECT_EQ(std::string(out, 12), "6789ABCDEFGH");
    EXPECT_TRUE(ring.isEmpty());
}

TEST(SocketBuffer, FullRingOffersNoRegionWhateverTheLimit) {
    SocketBuffer ring(8);
    EXPECT_EQ(ring.write("0123456789", 10), 8);
    MutableBuffer regions[2];
    // A limit of 0 means uncut, but it must not turn a full ring's zero regions into something to
    // receive into.
    for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{100}}) {
        EXPECT_EQ(ring.writeRegionsUpTo(regions, limit), 0) << "limit " << limit;
    }
    EXPECT_EQ(ring.write("x", 1), 0);
}

TEST(SocketBuffer, BadLengthsCopyNothing) {
    SocketBuffer ring(kCapacity);
    uint8_t byte = 1;
    // Negative lengths have to be refused before the conversion to unsigned, where -1 would pass
    // as a very large request.
    EXPECT_EQ(ring.write(&byte, -1), 0);
    EXPECT_EQ(ring.write(nullptr, 5), 0);
    EXPECT_EQ(ring.read(&byte, -3), 0);
    EXPECT_TRUE(ring.isEmpty());
}

TEST(SocketBuffer, GrowKeepsTheBufferedBytesInOrderAndAddsFreeSpace) {
    struct Case {
        const char* name;
        // Bytes written and read before the ring holds `buffered` bytes.
        uint64_t skipped;
        uint64_t buffered;
    };
    // The skipped bytes set where the data starts. From 50, 40 bytes lie as 14 at the end and 26
    // at the front, and 64 bytes as 14 and 50; from 10, 30 bytes stay in one piece. The empty case
    // checks that a nonzero position is reset too.
    const Case cases[] = {
        {"empty", 10, 0},
        {"contiguous", 10, 30},
        {"wrapped", 50, 40},
        {"full and wrapped", 50, kCapacity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketBuffer ring(kCapacity);
        std::vector<uint8_t> sink(kCapacity);
        const auto skipped = counting(c.skipped);
        ASSERT_EQ(ring.write(skipped.data(), static_cast<int>(c.skipped)), c.skipped);
        ASSERT_EQ(ring.read(sink.data(), static_cast<int>(c.skipped)), c.skipped);
        // Starts at 100 while the later bytes start at 7, so the seam between old and new data is
        // visible in the output.
        const auto buffered = counting(c.buffered, 100);
        ASSERT_EQ(ring.write(buffered.data(), static_cast<int>(c.buffered)), c.buffered);

        ring.grow(4 * kCapacity);
        EXPECT_EQ(ring.capacity(), 4 * kCapacity);
        EXPECT_EQ(ring.freeSpace(), 4 * kCapacity - c.buffered);
        const auto more = counting(4 * kCapacity, 7);
        // Offers 256 bytes to a ring that already holds some, so it takes only what is left and
        // ends up full. This proves that the added space is usable right behind the moved bytes.
        EXPECT_EQ(ring.write(more.data(), static_cast<int>(more.size())),
                  ring.capacity() - c.buffered);
        std::vector<uint8_t> out(4 * kCapacity);
        ASSERT_EQ(ring.read(out.data(), static_cast<int>(out.size())), 4 * kCapacity);
        std::vector<uint8_t> expected = buffered;
        // The last c.buffered bytes of more did not fit, so they are left out of the expected
        // output.
        expected.insert(expected.end(), more.begin(),
                        more.end() - static_cast<ptrdiff_t>(c.buffered));
        EXPECT_EQ(out, expected);
    }
}

TEST(SocketBuffer, GrowNeverShrinks) {
    SocketBuffer ring(kCapacity);
    const auto bytes = counting(20);
    ASSERT_EQ(ring.write(bytes.data(), 20), 20);
    // Asks for 32 with 20 bytes buffered: the data would fit, yet the capacity must stay at 64.
    ring.grow(kCapacity / 2);
    EXPECT_EQ(ring.capacity(), kCapacity);
    std::vector<uint8_t> out(20);
    ASSERT_EQ(ring.read(out.data(), 20), 20);
    EXPECT_EQ(out, bytes);
}

}  // namespace
}  // namespace quorvel
