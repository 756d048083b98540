#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/intrusive/list.hpp>
#include <boost/pool/object_pool.hpp>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "foundation/reactor/thread_naming.h"

namespace quorvel {

// One named worker thread working through a queue of items, oldest first, and
// handing each finished item to its handler on the reactor thread.
//
// post() may come from any thread. Handlers run on the reactor thread under the
// reactor lock, only while the poster's handle and the runner both live. The
// destructor (never on the worker) waits for the item in progress and drops the
// rest without calling their handlers.
template <typename T>
class WorkRunner {
public:
    using Handler = std::function<void(const T&, bool)>;
    using Work = std::function<void(T&)>;

    WorkRunner(std::shared_ptr<Reactor> reactor, std::string name, Work work)
        : reactor_(std::move(reactor)), name_(std::move(name)), work_(std::move(work)) {}

    ~WorkRunner() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        // Under the reactor lock no finish() is running, and none starts afterwards.
        ScopedReactorLock lock(reactor_);
        token_ = AsyncHandle();
        pending_.clear();
        finished_.clear();
    }
    WorkRunner(const WorkRunner&) = delete;
    WorkRunner& operator=(const WorkRunner&) = delete;

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // Queues a copy of `item`; `handler` gets it back when `owner` still lives.
    void post(const AsyncHandle& owner, const T& item, const Handler& handler) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(*nodePool_.construct(item, handler, owner.getStub()));
        }
        wakeup_.notify_one();
    }

private:
    struct WorkNode : boost::intrusive::list_base_hook<> {
        WorkNode(const T& value, const Handler& done, AsyncStub stub)
            : item(value), handler(done), runnerToken(std::move(stub)) {}
        T item;
        Handler handler;
        AsyncStub runnerToken;
        bool busy = false;
    };
    using NodeList = boost::intrusive::list<WorkNode>;

    void run() {
        setThreadName(name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            wakeup_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) {
                return;
            }
            WorkNode& node = pending_.front();
            pending_.pop_front();
            if (!node.runnerToken.canCall()) {
                nodePool_.destroy(&node);
                continue;
            }
            node.busy = true;
            lock.unlock();
            work_(node.item);
            lock.lock();
            node.busy = false;
            finished_.push_back(node);
            lock.unlock();
            reactor_->post(token_, [this, &node] { finish(node); });
            lock.lock();
        }
    }

    void finish(WorkNode& node) {
        {
            std::lock_guard lock(mutex_);
            finished_.erase(finished_.iterator_to(node));
        }
        if (node.runnerToken.canCall()) {
            node.handler(node.item, true);
        }
        std::lock_guard lock(mutex_);
        nodePool_.destroy(&node);
    }

    AsyncHandle token_;
    std::shared_ptr<Reactor> reactor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::string name_;
    Work work_;
    NodeList pending_;
    NodeList finished_;
    boost::object_pool<WorkNode> nodePool_{32};
    bool stopping_ = false;
};

}  // namespace quorvel
