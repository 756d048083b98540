#include "tests/support/reactor_thread.h"

#include <future>
#include <stdexcept>

namespace quorvel::testing {

ReactorThread::ReactorThread() : ReactorThread(std::make_shared<AsioReactor>()) {}

ReactorThread::ReactorThread(std::shared_ptr<AsioReactor> reactor)
    : reactor_(std::move(reactor)), thread_([this] { reactor_->run(); }) {}

ReactorThread::~ReactorThread() {
    reactor_->stop();
    thread_.join();
}

void ReactorThread::runSync(const std::function<void()>& function) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    reactor_->post(handle_, [this, function, done] {
        try {
            function();
        } catch (...) {
            done->set_exception(std::current_exception());
            return;
        }
        // Answer from a second item, queued behind whatever `function` posted, so that
        // work it posted has run when runSync returns.
        reactor_->post(handle_, [done] { done->set_value(); });
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("reactor did not run the function within 10 s");
    }
    future.get();
}

}  // namespace quorvel::testing
