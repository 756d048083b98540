#pragma once

#include <cstdint>

// The performance counter and the system file time, over clock_gettime.
namespace quorvel::win32 {

// Ticks of the monotonic counter; always succeeds here.
bool QueryPerformanceCounter(int64_t* count);
// Ticks per second of QueryPerformanceCounter (nanoseconds on Linux).
bool QueryPerformanceFrequency(int64_t* frequency);
// The wall clock as 100-ns units since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(uint64_t* fileTime);

}  // namespace quorvel::win32
