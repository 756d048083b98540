#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/pool/object_pool.hpp>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// Owns the records of fire-and-forget operations (requests nobody waits for) from
// start to completion. A record is made with create and released through the
// reactor with postRelease, so a completion may release its own record from inside
// its call. Records still outstanding when the manager goes are destroyed with it,
// which ends their operations without further callbacks. Reactor thread only.
template <typename T>
class AsyncOpManager {
public:
    static constexpr std::size_t kRecordsPerBlock = 32;

    explicit AsyncOpManager(std::shared_ptr<Reactor> reactor)
        : reactor_(std::move(reactor)), records_(kRecordsPerBlock) {}
    AsyncOpManager(const AsyncOpManager&) = delete;
    AsyncOpManager& operator=(const AsyncOpManager&) = delete;

    template <typename... Args>
    T* create(Args&&... args) {
        T* record = records_.construct(std::forward<Args>(args)...);
        if (record == nullptr) {
            throw std::bad_alloc();
        }
        ++outstanding_;
        return record;
    }
    // Destroys `record` on a later turn of the reactor, unless the manager is gone.
    void postRelease(T* record) {
        reactor_->post(token_, [this, record] {
            records_.destroy(record);
            --outstanding_;
        });
    }
    std::size_t outstanding() const { return outstanding_; }

private:
    std::shared_ptr<Reactor> reactor_;
    boost::object_pool<T> records_;
    std::size_t outstanding_ = 0;
    AsyncHandle token_;
};

}  // namespace quorvel
