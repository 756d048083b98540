#include "foundation/base/system_time_provider.h"

#include "platform/win32/performance_counter.h"

namespace quorvel {
namespace {
constexpr uint64_t kFileTimeTo1970 = 116'444'736'000'000'000ULL;
}

SystemTimeProvider::SystemTimeProvider() {
    win32::QueryPerformanceFrequency(&frequency_);
    win32::QueryPerformanceCounter(&baseCount_);
}

Time SystemTimeProvider::now() {
    uint64_t fileTime = 0;
    win32::GetSystemTimeAsFileTime(&fileTime);
    return Time((fileTime - kFileTimeTo1970) / 10);
}

SteadyTime SystemTimeProvider::steadyNow() {
    int64_t count = 0;
    win32::QueryPerformanceCounter(&count);
    // Whole seconds and the remainder are scaled apart, which keeps the product far
    // from overflow however long the process runs, without moving a shared base.
    const int64_t elapsed = count - baseCount_;
    const int64_t whole = elapsed / frequency_;
    const int64_t rest = elapsed % frequency_;
    return SteadyTime(baseMicros_ + whole * 1'000'000 + rest * 1'000'000 / frequency_);
}

}  // namespace quorvel
