#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "foundation/reactor/asio_reactor.h"

namespace quorvel::testing {

// An AsioReactor running on its own thread for the life of the fixture.
class ReactorThread {
public:
    ReactorThread();
    explicit ReactorThread(std::shared_ptr<AsioReactor> reactor);
    // Stops the loop and joins the thread.
    ~ReactorThread();

    const std::shared_ptr<AsioReactor>& reactor() const { return reactor_; }
    // Runs `function` on the loop thread and waits for it and for the work it posted
    // directly (at most 10 s; rethrows).
    void runSync(const std::function<void()>& function);

private:
    std::shared_ptr<AsioReactor> reactor_;
    AsyncHandle handle_;
    std::thread thread_;
};

}  // namespace quorvel::testing
