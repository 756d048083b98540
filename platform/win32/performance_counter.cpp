/*
 * Derives the tick counter from the monotonic clock, at one tick per nanosecond, and the file time
 * from the wall clock.
 */
#include "platform/win32/performance_counter.h"

#include <ctime>

namespace quorvel::win32 {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr uint64_t kFileTimeEpochOffset = 116'444'736'000'000'000ULL;

}  // namespace

bool QueryPerformanceCounter(int64_t* count) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *count = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
    return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
    *frequency = kNanosPerSecond;
    return true;
}

void GetSystemTimeAsFileTime(uint64_t* fileTime) {
    timespec ts{};
    // This clock counts from 1970, so one second after its start gives 116'444'736'010'000'000.
    // The division drops any remainder below 100 ns.
    clock_gettime(CLOCK_REALTIME, &ts);
    *fileTime = static_cast<uint64_t>(ts.tv_sec) * 10'000'000ULL +
                static_cast<uint64_t>(ts.tv_nsec) / 100 + kFileTimeEpochOffset;
}

}  // namespace quorvel::win32
