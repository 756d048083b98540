#pragma once

#include <memory>

#include "foundation/reactor/reactor.h"

namespace quorvel {

// Holds the reactor lock for its lifetime. Built from an empty pointer it holds nothing.
class ScopedReactorLock {
public:
    explicit ScopedReactorLock(Reactor& reactor) : reactor_(&reactor) { acquire(); }
    explicit ScopedReactorLock(const std::shared_ptr<Reactor>& reactor) : reactor_(reactor.get()) {
        acquire();
    }
    ~ScopedReactorLock() {
        if (held_) {
            reactor_->unlock();
        }
    }
    ScopedReactorLock(const ScopedReactorLock&) = delete;
    ScopedReactorLock& operator=(const ScopedReactorLock&) = delete;

    bool held() const { return held_; }

private:
    void acquire() {
        if (reactor_ != nullptr) {
            reactor_->lock();
            held_ = true;
        }
    }

    Reactor* reactor_ = nullptr;
    bool held_ = false;
};

}  // namespace quorvel
