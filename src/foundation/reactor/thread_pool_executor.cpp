/*
 * Runs posted tasks on a fixed set of threads that all call run() on one io_context. The work
 * guard keeps run() from returning while the queue is empty, so the threads last until stop().
 */
#include "foundation/reactor/thread_pool_executor.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/log/logger.h"
#include "foundation/reactor/thread_naming.h"

namespace quorvel {
namespace {

const Logger logger("threadpool");

// A task whose operation block asio takes from the pool's recycled memory.
struct PooledTask {
    using allocator_type = HandlerAllocator<void>;

    std::function<void()> task;
    HandlerMemory* memory;

    void operator()() const { task(); }
    allocator_type get_allocator() const noexcept { return allocator_type(*memory); }
};

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(uint64_t threadCount)
    : workGuard_(boost::asio::make_work_guard(ioContext_)) {
    if (threadCount == 0) {
        threadCount = std::max(1u, std::thread::hardware_concurrency());
    }
    threads_.reserve(threadCount);
    try {
        for (uint64_t i = 0; i < threadCount; ++i) {
            threads_.emplace_back([this] { workerLoop(); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the threads already started are stopped and joined
        // here.
        ioContext_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
        throw;
    }
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    ioContext_.stop();
    for (auto& thread : threads_) {
        thread.join();
    }
    workGuard_.reset();
}

void ThreadPoolExecutor::post(std::function<void()> task) {
    boost::asio::post(ioContext_, PooledTask{std::move(task), &handlerMemory_});
}

void ThreadPoolExecutor::workerLoop() {
    setThreadName("ThreadPoolExec");
    // An exception from a task leaves run() without stopping the context, so the thread can simply
    // call run() again.
    while (!ioContext_.stopped()) {
        try {
            ioContext_.run();  // throws boost::system::system_error on its own failure
        } catch (const std::exception& e) {
            logf(logger, log::Error, "Unhandled exception thrown by work item: %s", e.what());
        }
    }
}

}  // namespace quorvel
