#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quorvel {

// What a TaskHandle cancels.
class TaskProxy {
public:
    virtual ~TaskProxy() = default;
    virtual void cancel() = 0;
};

// A weak handle to one run of a task: cancels it while it is pending and does
// nothing once it has finished.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::weak_ptr<TaskProxy> proxy) : proxy_(std::move(proxy)) {}

    // Cancels the run if it still lives; the handle is empty afterwards either way.
    void cancel();
    bool isPending() const { return !proxy_.expired(); }

    // Cancels every live handle in order and empties the vector.
    static void cancelAll(std::vector<TaskHandle>& handles);

private:
    std::weak_ptr<TaskProxy> proxy_;
};

// Handles whose tasks are cancelled when the list goes.
class TaskHandleList : public std::vector<TaskHandle> {
public:
    TaskHandleList() = default;
    ~TaskHandleList() { TaskHandle::cancelAll(*this); }
    TaskHandleList(const TaskHandleList&) = delete;
    TaskHandleList& operator=(const TaskHandleList&) = delete;
};

// An operation that hands its caller a TaskHandle. It starts once until it
// finishes; cancelling calls the cancel function (by default, finish).
// Used on the reactor thread.
class CancelableTask {
public:
    CancelableTask();
    explicit CancelableTask(const std::function<void()>& cancelFunction);
    CancelableTask(const CancelableTask&) = delete;
    CancelableTask& operator=(const CancelableTask&) = delete;

    CancelableTask& operator=(const std::function<void()>& cancelFunction);

    bool isStarted() const { return static_cast<bool>(proxy_); }
    // Throws std::logic_error "CancelableTask already started" while a run is live.
    TaskHandle start();
    // Ends the run: earlier handles can no longer cancel, and start() works again.
    void finish();

private:
    class CancelableTaskProxy : public TaskProxy {
    public:
        explicit CancelableTaskProxy(std::function<void()> cancelFunction)
            : cancelFunction_(std::move(cancelFunction)) {}
        void cancel() override;

    private:
        std::function<void()> cancelFunction_;
    };

    std::function<void()> cancelFunction_;
    std::shared_ptr<CancelableTaskProxy> proxy_;
};

}  // namespace quorvel
