#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/base/time.h"
#include "present/video/video_display.h"

namespace quorvel {

class Reactor;
class ReactorAlarm;

// A display with no screen: it pulls the frame that is due from its frame source
// (a VideoRenderer, which queues against the render clock and reports to its
// render handler) on a reactor timer, keeps the latest and counts what it showed.
// The timer fires every kPullInterval, or sooner when the source says its next
// frame falls due before that.
//
// Threads: start, stop and the pulls on the reactor thread; setFrameSource,
// getCurrentFrame and framesShown on any thread. Call stop() before destruction.
class HeadlessDisplay final : public VideoDisplay {
public:
    // Often enough for a 60 frames per second stream to be shown on time.
    static constexpr Duration kPullInterval = Duration::milliseconds(10);

    explicit HeadlessDisplay(std::shared_ptr<Reactor> reactor);
    ~HeadlessDisplay() override;
    HeadlessDisplay(const HeadlessDisplay&) = delete;
    HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

    void start();
    void stop();
    std::uint64_t framesShown() const { return framesShown_.load(); }

    bool canDisplay(const MediaFrame&) override { return true; }
    void setFrameSource(RenderFrameSource* source) override;
    MediaFramePtr getCurrentFrame() override;
    void clearCurrentFrame() override;

private:
    void pull();
    // With the mutex held.
    Duration nextPullDelay();

    const std::shared_ptr<Reactor> reactor_;
    std::unique_ptr<ReactorAlarm> alarm_;
    std::mutex mutex_;
    RenderFrameSource* source_ = nullptr;
    MediaFramePtr current_;
    // The last pull was armed at once for a frame already due; the next one waits
    // the interval, so a source stuck on a past due time cannot make us spin.
    bool pulledOverdue_ = false;
    std::atomic<std::uint64_t> framesShown_{0};
};

}  // namespace quorvel
