#include "foundation/base/cancelable_task.h"

#include <stdexcept>

namespace quorvel {

void TaskHandle::cancel() {
    if (auto proxy = proxy_.lock()) {
        proxy->cancel();
    }
    proxy_.reset();
}

void TaskHandle::cancelAll(std::vector<TaskHandle>& handles) {
    for (auto& handle : handles) {
        handle.cancel();
    }
    handles.clear();
}

CancelableTask::CancelableTask() : cancelFunction_([this] { finish(); }) {}

CancelableTask::CancelableTask(const std::function<void()>& cancelFunction)
    : cancelFunction_(cancelFunction) {}

CancelableTask& CancelableTask::operator=(const std::function<void()>& cancelFunction) {
    cancelFunction_ = cancelFunction;
    return *this;
}

TaskHandle CancelableTask::start() {
    if (proxy_) {
        throw std::logic_error("CancelableTask already started");
    }
    proxy_ = std::make_shared<CancelableTaskProxy>(cancelFunction_);
    return TaskHandle(proxy_);
}

void CancelableTask::finish() {
    proxy_.reset();
}

void CancelableTask::CancelableTaskProxy::cancel() {
    // The caller holds a strong reference, so a cancel function that finishes the
    // task (and drops the task's own reference) leaves this proxy alive until it returns.
    if (cancelFunction_) {
        cancelFunction_();
    }
}

}  // namespace quorvel
