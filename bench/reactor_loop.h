#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/asio_reactor.h"

namespace quorvel::bench {

// A reactor running on its own thread for the length of one benchmark, and a way
// to run set-up and tear-down on it and wait for them.
class ReactorLoop {
public:
    ReactorLoop() : thread_([this] { reactor->run(); }) {}
    ~ReactorLoop() {
        reactor->stop();
        thread_.join();
    }
    ReactorLoop(const ReactorLoop&) = delete;
    ReactorLoop& operator=(const ReactorLoop&) = delete;

    void sync(const std::function<void()>& f) {
        std::promise<void> done;
        reactor->post(handle_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();

private:
    AsyncHandle handle_;
    std::thread thread_;
};

}  // namespace quorvel::bench
