/*
 * Sends 100 strings from each of four threads through a diverted sink and expects 400 unbroken
 * ones, the null string adding nothing.
 */
#include "platform/win32/debug_output.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::win32 {

TEST(DebugOutput, DivertedSinkReceivesWholeStringsFromManyThreads) {
    std::vector<std::string> seen;
    // The sink appends without a lock of its own and relies on OutputDebugStringA running one sink
    // call at a time.
    auto previous = setDebugOutputSink([&](std::string_view text) { seen.emplace_back(text); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                OutputDebugStringA("one whole line\n");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    OutputDebugStringA(nullptr);
    setDebugOutputSink(previous);
    ASSERT_EQ(seen.size(), 400u);
    for (const auto& text : seen) {
        EXPECT_EQ(text, "one whole line\n");
    }
}

}  // namespace quorvel::win32
