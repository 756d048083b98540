/*
 * Checks a context's services, its hidden audio window, its loop and the lifetime of what it hands
 * out. The win32 and dsound layers used here can list windows, count class registrations and be
 * told to fail a call. That state is shared by the whole process, so tests compare window counts
 * with a baseline and clear the failures they set.
 */
#include "bridge/context/native_context.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/context/dummy_window.h"
#include "bridge/context/tarvo_decoder_factory.h"
#include "foundation/reactor/reactor.h"
#include "platform/dsound/sound_controls.h"
#include "platform/win32/window.h"
#include "present/audio/direct_sound_device.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

// Counts the windows of this class in the whole process, not those of one context.
size_t dummyWindows() {
    auto windows = win32::testing::windows();
    return static_cast<size_t>(std::count_if(windows.begin(), windows.end(), [](const auto& w) {
        return w.className == DummyWindow::kClassName;
    }));
}

class NativeContextTest : public ::testing::Test {
protected:
    // Also clears failures when a test ends early, so they cannot reach the next one.
    void TearDown() override {
        dsound::clearFailures();
        win32::testing::clearFailures();
    }
};

}  // namespace

TEST_F(NativeContextTest, EveryServiceExistsAndAudioHasItsHiddenWindow) {
    auto context = std::make_shared<NativeContext>();
    EXPECT_TRUE(context->getReactor() && context->getSocketFactory() &&
                context->getSecureSocketFactory() && context->getSecureSocketWrapper() &&
                context->getAllocator() && context->getNameResolver() &&
                context->getLocalNetworkInfo() && context->getRandomSource() &&
                context->getDecoderFactory() && context->getSamplePool() &&
                context->getHttpClient());
    EXPECT_TRUE(context->getDirectSoundDevice());
    // Holds whatever ran before in this process, because a later context finds the class and does
    // not register it again.
    EXPECT_EQ(win32::testing::registrations(DummyWindow::kClassName), 1);
    bool found = false;
    for (const auto& window : win32::testing::windows()) {
        if (window.className == DummyWindow::kClassName) {
            found = true;
            EXPECT_EQ(window.title, "QvDummyWnd");
            EXPECT_EQ(window.style, win32::WS_OVERLAPPEDWINDOW);
            EXPECT_EQ(window.exStyle, 0u);
            EXPECT_EQ(window.width, 32);
            EXPECT_EQ(window.height, 32);
            EXPECT_EQ(window.x, 0);
            EXPECT_EQ(window.parent, nullptr);
        }
    }
    EXPECT_TRUE(found);
    for (const auto& windowClass : win32::testing::classes()) {
        if (windowClass.name == DummyWindow::kClassName) {
            EXPECT_EQ(windowClass.style, win32::CS_HREDRAW | win32::CS_VREDRAW);
            EXPECT_EQ(windowClass.procedure, &win32::DefWindowProcW);
        }
    }
}

TEST_F(NativeContextTest, TwoContextsShareTheClassAndEachHasItsOwnWindowUntilItGoes) {
    // Taken first so that windows already open do not matter: two contexts must add exactly two,
    // and the count must fall back after the block.
    const size_t before = dummyWindows();
    {
        NativeContext first;
        NativeContext second;
        EXPECT_EQ(dummyWindows(), before + 2);
        EXPECT_EQ(win32::testing::registrations(DummyWindow::kClassName), 1);
    }
    EXPECT_EQ(dummyWindows(), before) << "the context's window must go with it";
}

TEST_F(NativeContextTest, WorksWithoutAudioWhenAnyStepOfTheSoundDeviceFails) {
    // Each case breaks a different step on the way to a sound device. In the "window" case
    // DummyWindow throws, so the test also shows that this exception does not leave the
    // NativeContext constructor.
    const struct {
        const char* what;
        std::function<void()> fail;
    } cases[] = {
        {"device", [] { dsound::failCall(dsound::Call::Create, -1, 1); }},
        {"co-operative level", [] { dsound::failCall(dsound::Call::SetCooperativeLevel, -1, 1); }},
        {"primary buffer", [] { dsound::failCall(dsound::Call::CreateSoundBuffer, -1, 1); }},
        {"window", [] { win32::testing::failOn(win32::testing::Call::CreateWindow); }},
    };
    for (const auto& c : cases) {
        c.fail();
        NativeContext context;
        EXPECT_FALSE(context.getDirectSoundDevice()) << c.what;
        EXPECT_TRUE(context.getHttpClient()) << c.what;
        // Cleared inside the loop as well, so that the next case fails at its own step and not at
        // one left over from this case.
        dsound::clearFailures();
        win32::testing::clearFailures();
    }
}

TEST_F(NativeContextTest, RunReturnsAfterStopFromAnotherThreadAndASecondStopDoesNothing) {
    NativeContext context;
    std::atomic<bool> ran{false};
    AsyncHandle owner;
    // Queued before the loop thread exists; run() picks it up once it starts.
    context.getReactor()->post(owner, [&] { ran = true; });
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        context.run();
        returned = true;
    });
    // Waiting for the task proves that the loop is running, so stop() is tested on a live loop and
    // not before run() was entered.
    ASSERT_TRUE(testing::waitUntil([&] { return ran.load(); }));
    context.stop();
    context.stop();
    loop.join();
    EXPECT_TRUE(returned);
}

TEST_F(NativeContextTest, ServicesStayWhileAHolderKeepsThem) {
    auto context = std::make_shared<NativeContext>();
    auto factory = context->getDecoderFactory();
    // A weak pointer, so that the test itself does not keep the reactor alive.
    std::weak_ptr<Reactor> reactor = context->getReactor();
    context.reset();
    EXPECT_FALSE(reactor.expired()) << "the decoder factory holds the reactor";
    // The factory must stay usable after its context has gone.
    factory->setMaxGpuDecoders(0);
    factory.reset();
    // The factory was the last holder. Services that held the reactor in a cycle would make this
    // fail.
    EXPECT_TRUE(reactor.expired());
}

}  // namespace quorvel
