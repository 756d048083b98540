#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "tests/support/device/simulated_media.h"
#include "tests/support/device/stream_options.h"

namespace quorvel::testing::device {

// What a device streams when it accepts a StartStream: the media and how. The
// request's "cookie", "maxinflight" and "startTime" override the options. Safe to
// use from any thread.
class StreamPlan {
public:
    struct Plan {
        std::shared_ptr<const SimulatedMedia> media;
        StreamOptions options;
    };

    void set(Plan plan) {
        std::lock_guard lock(mutex_);
        plan_ = std::move(plan);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        plan_.reset();
    }
    std::optional<Plan> get() const {
        std::lock_guard lock(mutex_);
        return plan_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Plan> plan_;
};

}  // namespace quorvel::testing::device
