#pragma once

#include <functional>

namespace quorvel {

// Runs short tasks on background threads.
class Executor {
public:
    virtual ~Executor() = default;
    // Any thread; never blocks. Tasks may run concurrently and out of order.
    virtual void post(const std::function<void()>& task) = 0;
};

}  // namespace quorvel
