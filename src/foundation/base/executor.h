#pragma once

#include <functional>

namespace quorvel {

// Runs short tasks on background threads.
class Executor {
public:
    virtual ~Executor() = default;
    // Any thread; never blocks. Tasks may run concurrently and out of order. The
    // task is kept as given: pass a temporary or move it in and it is not copied.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace quorvel
