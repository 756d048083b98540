/*
 * Keeps the process-wide state behind the test hooks: planned failures in a table under a mutex,
 * and the adapter settings and live-object count in atomics. A test arms a failure with failOn,
 * and takeFailure hands it out call by call until its count runs out. Pixel readback first carries
 * out work that a surface has put off, so a test sees final pixels.
 */
#include "platform/d3d9/direct3d_testing.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/d3d9/deferred_yuv.h"
#include "platform/d3d9/ref_counted.h"
#include "platform/d3d9/software_resources.h"

namespace quorvel::d3d9 {

std::atomic<int64_t>& liveObjectCounter() {
    static std::atomic<int64_t> counter{0};
    return counter;
}

namespace testing {

namespace {

struct Failure {
    win32::HRESULT result = win32::kOk;
    int times = 0;
};

struct FailureTable {
    std::mutex mutex;
    std::map<Call, Failure> failures;
};

// Built on first use, so the mutex and map exist before a caller reaches them.
FailureTable& failureTable() {
    static FailureTable table;
    return table;
}

}  // namespace

namespace {

std::atomic<uint32_t> reportedAdapters{1};
std::atomic<int32_t> unreadableAdapter{kAllReadable};

}  // namespace

void setAdapters(uint32_t count, int32_t unreadable) {
    reportedAdapters = count;
    unreadableAdapter = unreadable;
}

uint32_t adapterCount() {
    return reportedAdapters.load();
}

bool adapterReadable(uint32_t adapter) {
    // Widened to 64 bits, so kAllReadable (-1) equals no adapter number.
    return adapter < reportedAdapters.load() &&
           static_cast<int64_t>(adapter) != unreadableAdapter.load();
}

void failOn(Call call, win32::HRESULT result, int times) {
    FailureTable& table = failureTable();
    const std::lock_guard lock(table.mutex);
    // Replaces an earlier plan for the same call; plans do not queue.
    table.failures[call] = {result, times};
}

void clearFailures() {
    FailureTable& table = failureTable();
    const std::lock_guard lock(table.mutex);
    table.failures.clear();
}

win32::HRESULT takeFailure(Call call) {
    FailureTable& table = failureTable();
    const std::lock_guard lock(table.mutex);
    const auto found = table.failures.find(call);
    if (found == table.failures.end()) {
        return win32::kOk;
    }
    const win32::HRESULT result = found->second.result;
    // With times = 2 the first call leaves 1 and the second reaches 0 and erases the entry.
    // kEveryCall skips the countdown.
    if (found->second.times != kEveryCall && --found->second.times <= 0) {
        table.failures.erase(found);
    }
    return result;
}

int64_t liveObjects() {
    return liveObjectCounter().load();
}

std::vector<uint32_t> readBack(IDirect3DSurface9* surface) {
    // A null surface fails the cast too and gives an empty result.
    auto* software = dynamic_cast<SoftwareSurface*>(surface);
    if (software == nullptr || !software->storage()->isRgb()) {
        return {};
    }
    PixelStorage& storage = *software->storage();
    settleDeferred(storage);
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<size_t>(storage.width) * storage.height);
    for (uint32_t y = 0; y < storage.height; ++y) {
        for (uint32_t x = 0; x < storage.width; ++x) {
            pixels.push_back(storage.argb(x, y));
        }
    }
    return pixels;
}

}  // namespace testing
}  // namespace quorvel::d3d9
