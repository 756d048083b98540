/*
 * Checks RegionCursor against layouts whose bytes lie in one string, so a position in the cursor
 * can be compared with a position in the text. One test starts at an offset and looks at a single
 * region, another walks whole lists in various step sizes, and the last passes a null list.
 */
#include "foundation/buffers/region_cursor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Regions cut out of one string, so that a byte's place says where it came from.
struct Layout {
    // The text is completed before the regions are cut, since growing it could move its storage
    // and leave earlier region pointers dangling.
    explicit Layout(const std::vector<size_t>& sizes) {
        for (size_t size : sizes) {
            text.append(size, '\0');
        }
        for (size_t i = 0; i < text.size(); ++i) {
            // Letters repeat after 26 bytes; the layouts here hold at most 18, so a byte read from
            // the wrong place shows as a wrong letter.
            text[i] = static_cast<char>('a' + i % 26);
        }
        size_t at = 0;
        for (size_t size : sizes) {
            regions.push_back(MutableBuffer{text.data() + at, size});
            at += size;
        }
    }
    std::string text;
    std::vector<MutableBuffer> regions;
};

TEST(RegionCursorTest, StartsAtTheByteOfTheOffsetPassingEmptyRegions) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        uint64_t offset;
        // Where current() begins in the concatenated bytes, and how long it is.
        size_t begin;
        size_t length;
    };
    // With sizes 2, 0, 3 and offset 2, the advance uses up the first region and passes the empty
    // one, so current() is the whole third region, starting at byte 2. Offset 9 over 5 bytes stops
    // at 5.
    const Case cases[] = {
        {"inside the first region", {4, 3}, 1, 1, 3},
        {"on a boundary", {4, 3}, 4, 4, 3},
        {"empty regions first", {0, 0, 5}, 0, 0, 5},
        {"empty region after a boundary", {2, 0, 3}, 2, 2, 3},
        {"inside the last region", {2, 0, 3}, 4, 4, 1},
        {"at the end", {2, 3}, 5, 5, 0},
        {"beyond the end", {2, 3}, 9, 5, 0},
        {"only empty regions", {0, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout(c.sizes);
        const RegionCursor<MutableBuffer> cursor(layout.regions.data(), layout.regions.size(),
                                                 c.offset);
        const MutableBuffer region = cursor.current();
        EXPECT_EQ(region.size, c.length);
        EXPECT_EQ(cursor.remaining(), layout.text.size() - c.begin);
        EXPECT_EQ(cursor.consumed(), c.begin);
        EXPECT_EQ(cursor.atEnd(), c.length == 0);
        // At the end current() has a null pointer, so there is no address to compare.
        if (c.length > 0) {
            EXPECT_EQ(region.data, layout.text.data() + c.begin);
        }
    }
}

TEST(RegionCursorTest, StepsVisitEveryByteOnceInOrder) {
    const std::vector<size_t> sizes = {3, 0, 1, 7, 0, 0, 5, 2};
    for (uint64_t step : {1, 2, 3, 7, 18, 100}) {
        SCOPED_TRACE(step);
        Layout layout(sizes);
        std::vector<ConstBuffer> regions;
        for (const MutableBuffer& region : layout.regions) {
            regions.push_back(ConstBuffer{region.data, region.size});
        }
        RegionCursor<ConstBuffer> cursor(regions.data(), regions.size());
        std::string seen;
        // The limit keeps a cursor that fails to move from hanging the test; steps of 1 need 18
        // rounds.
        for (int round = 0; round < 100 && !cursor.atEnd(); ++round) {
            const ConstBuffer region = cursor.current();
            // A step larger than the region is cut to it, since only that many bytes can be read
            // from one region.
            const size_t take = std::min<size_t>(region.size, step);
            seen.append(static_cast<const char*>(region.data), take);
            cursor.advance(take);
        }
        EXPECT_EQ(seen, layout.text);
        EXPECT_EQ(cursor.remaining(), 0U);
        EXPECT_EQ(cursor.consumed(), layout.text.size());
    }
}

TEST(RegionCursorTest, TreatsANullListAsEmpty) {
    // The null pointer makes the constructor take the count 3 as 0, so no region is read and the
    // offset 2 has nothing to pass.
    const RegionCursor<ConstBuffer> cursor(nullptr, 3, 2);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_EQ(cursor.remaining(), 0U);
}

}  // namespace
}  // namespace quorvel
