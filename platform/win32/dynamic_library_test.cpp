/*
 * Follows the route the engine takes: load the module, look up the function, cast it and call it.
 * Further tests make the module or function absent through the hiding controls and pass bad
 * arguments to the function itself.
 */
#include "platform/win32/dynamic_library.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

namespace quorvel::win32 {
namespace {

using SetThreadDescriptionFn = HRESULT (*)(HANDLE, const char16_t*);

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class DynamicLibraryTest : public testing::Test {
protected:
    // The hidden names are shared by the whole process, so they are cleared even after a test that
    // stopped at a fatal assertion.
    void TearDown() override { restoreHiddenModules(); }
};

TEST_F(DynamicLibraryTest, FindsSetThreadDescriptionWhateverTheCase) {
    HMODULE module = LoadLibraryA("kernelbase.DLL");
    ASSERT_NE(module, nullptr);
    auto fn =
        reinterpret_cast<SetThreadDescriptionFn>(GetProcAddress(module, "SetThreadDescription"));
    ASSERT_NE(fn, nullptr);
    std::string seen;
    // Runs on a thread of its own so that the test runner's thread keeps its name. The join comes
    // before `seen` is read.
    std::thread([&] {
        EXPECT_EQ(fn(GetCurrentThread(), u"ThreadPoolExecutorWithALongName"), 0);
        seen = currentThreadName();
    }).join();
    EXPECT_EQ(seen, "ThreadPoolExecu");
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(DynamicLibraryTest, UnknownOrHiddenNamesAreAbsent) {
    EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    HMODULE module = LoadLibraryA("KernelBase.dll");
    EXPECT_EQ(GetProcAddress(module, "CreateFileW"), nullptr);

    hideFunction("KERNELBASE.dll", "SetThreadDescription");
    // The handle was obtained before the hiding, and the lookup must still fail.
    EXPECT_EQ(GetProcAddress(module, "SetThreadDescription"), nullptr);
    hideModule("KernelBase.dll");
    EXPECT_EQ(LoadLibraryA("KernelBase.dll"), nullptr);

    restoreHiddenModules();
    EXPECT_NE(GetProcAddress(LoadLibraryA("KernelBase.dll"), "SetThreadDescription"), nullptr);
}

TEST_F(DynamicLibraryTest, SetThreadDescriptionRefusesOtherThreadsHandles) {
    int other = 0;
    EXPECT_NE(SetThreadDescription(&other, u"x"), 0);
    EXPECT_NE(SetThreadDescription(GetCurrentThread(), nullptr), 0);
}

}  // namespace
}  // namespace quorvel::win32
