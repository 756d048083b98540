/*
 * Sets and reads the global volume from several threads while a renderer plays a stream through a
 * DirectSound output on a running reactor thread. The renderer is built, fed and destroyed on the
 * reactor thread through `runSync`; the volume threads touch only the shared sound device.
 */
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/time_provider.h"
#include "platform/dsound/sound_controls.h"
#include "playback/clock/render_clock.h"
#include "present/audio/audio_renderer.h"
#include "present/audio/direct_sound_device.h"
#include "present/audio/direct_sound_output_device.h"
#include "present/audio/testing/audio_frames.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

constexpr int kVolumeThreads = 4;
constexpr int kVolumeCalls = 2000;

// The host sets and reads the global volume from its own threads, without the
// reactor lock, while a stream plays on the reactor thread in real time.
TEST(AudioThreadsTest, GlobalVolumeFromHostThreadsWhileAStreamPlays) {
    dsound::clearPlayedAudio();
    testing::ReactorThread loop;
    auto sound = DirectSoundDevice::create(nullptr);
    auto output = std::make_shared<DirectSoundOutputDevice>(loop.reactor(), sound,
                                                            DirectSoundOutputDevice::kGlobalFocus);
    auto clock = std::make_shared<RenderClock>(loop.reactor()->timeProvider());
    std::unique_ptr<AudioRenderer> renderer;
    loop.runSync([&] {
        renderer = std::make_unique<AudioRenderer>(loop.reactor(), output);
        renderer->setRenderClock(clock);
        const Time now = loop.reactor()->timeProvider()->now();
        clock->setTime(now);
        // Twenty frames of 160 samples at 8000 Hz, 20 ms each, make 400 ms of sound without gaps.
        for (int i = 0; i < 20; ++i) {
            renderer->render(RenderElement::ofFrame(testing::rampFrame(
                                 now + Duration::milliseconds(20 * i), 8000, 160, 0)),
                             false);
        }
    });

    std::atomic<bool> badVolume{false};
    std::vector<std::thread> host;
    for (int t = 0; t < kVolumeThreads; ++t) {
        host.emplace_back([&, t] {
            for (int i = 0; i < kVolumeCalls; ++i) {
                // Threads with odd and even numbers start on different values and then alternate.
                // Each thread sets before it reads, so one of these two must come back. Both
                // survive the conversion to decibels exactly, as -1000 and -2000 hundredths, and a
                // failed read would show as 1.0.
                sound->setGlobalVolume((t + i) % 2 == 0 ? 0.5 : 0.25);
                const double volume = sound->getGlobalVolume();
                badVolume = badVolume || !(volume == 0.5 || volume == 0.25);
            }
        });
    }
    for (auto& thread : host) {
        thread.join();
    }
    EXPECT_FALSE(badVolume);
    EXPECT_TRUE(testing::waitUntil([] {
        const auto played = dsound::playedAudio();
        return !played.empty() && !played[0].bytes.empty();
    })) << "the stream plays meanwhile";
    // The renderer goes before the output it uses, and both on the reactor thread where the
    // renderer was made.
    loop.runSync([&] {
        renderer.reset();
        output.reset();
    });
    dsound::clearPlayedAudio();
}

}  // namespace
}  // namespace quorvel
