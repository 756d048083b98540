#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/base/executor.h"
#include "foundation/reactor/handler_memory.h"

namespace quorvel {

// A fixed set of threads named "ThreadPoolExec" sharing one io_context. A task that
// throws is logged and its thread keeps serving.
class ThreadPoolExecutor : public Executor {
public:
    // 0 threads means one per hardware thread (at least one).
    explicit ThreadPoolExecutor(uint64_t threadCount);
    // Running tasks finish; queued ones are destroyed uncalled. Never call it from
    // one of the pool's own threads.
    ~ThreadPoolExecutor() override;

    void post(std::function<void()> task) override;
    size_t threadCount() const { return threads_.size(); }

private:
    void workerLoop();

    std::vector<std::thread> threads_;
    // Declared before the io_context: tasks still queued when it is destroyed give
    // their blocks back here.
    HandlerMemory handlerMemory_;
    boost::asio::io_context ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
};

}  // namespace quorvel
