#include "platform/win32/performance_counter.h"

#include <ctime>

#include <gtest/gtest.h>

namespace quorvel::win32 {

TEST(PerformanceCounter, NeverGoesBackAndTicksInNanoseconds) {
    int64_t frequency = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency, 1'000'000'000);
    int64_t previous = 0;
    ASSERT_TRUE(QueryPerformanceCounter(&previous));
    for (int i = 0; i < 1000; ++i) {
        int64_t next = 0;
        QueryPerformanceCounter(&next);
        ASSERT_GE(next, previous);
        previous = next;
    }
}

TEST(PerformanceCounter, FileTimeCountsFrom1601) {
    // std::time reads the coarse clock, which may lag the precise one by a tick, so
    // the file time is only held to the second around it.
    const auto before = static_cast<uint64_t>(std::time(nullptr));
    uint64_t fileTime = 0;
    GetSystemTimeAsFileTime(&fileTime);
    const auto after = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t unixSeconds = (fileTime - 116'444'736'000'000'000ULL) / 10'000'000ULL;
    EXPECT_LE(unixSeconds, after + 1);
    EXPECT_GE(unixSeconds + 1, before);
}

}  // namespace quorvel::win32
