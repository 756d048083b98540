#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "foundation/base/async_handle.h"
#include "foundation/base/delegate.h"
#include "foundation/diag/diagnostics_provider.h"
#include "foundation/reactor/reactor.h"

// A one-element link between a producer and a consumer: the producer offers an
// element with trySend, the sink takes it into its single slot and calls its owner
// at once; when the consumer discards the element, the producer is told through a
// task posted to the reactor that it may send again. Everything here runs on the
// reactor thread and takes no lock.
//
// T is cheap to copy (reference counts only), a default T is the null element,
// and `isNullElement(const T&)` is found by argument-dependent lookup.
namespace quorvel {

template <typename T>
class DataSourceImpl;
template <typename T>
class DataSinkImpl;

template <typename T>
void connectPipeline(const std::weak_ptr<DataSourceImpl<T>>& source,
                     const std::weak_ptr<DataSinkImpl<T>>& sink, std::shared_ptr<Reactor> reactor);

// The producing end, owned by the producer through a shared pointer.
template <typename T>
class DataSourceImpl : public DiagnosticsProvider {
public:
    // Called through the reactor once after connecting and whenever the sink
    // wakes the source; never after the source is destroyed.
    void setReadyCallback(Delegate<void()> callback) { readyCallback_ = callback; }
    bool isConnected() const { return !sink_.expired(); }
    // Whether a trySend would be taken now.
    bool canSend() const {
        const auto sink = sink_.lock();
        return error_ == 0 && sink && sink->accepts();
    }
    // Hands `element` to the sink, which calls its owner before this returns.
    // False when the link is refusing, unconnected, full or finished (the element
    // is dropped: keep your own copy), or when the consumer refused further
    // elements while taking it. Exceptions of the consumer's callback pass through.
    bool trySend(T element) {
        if (error_ != 0) {
            return false;
        }
        const auto sink = sink_.lock();
        if (!sink || !sink->accepts()) {
            return false;
        }
        return sink->take(std::move(element));
    }
    // Posts the ready notification to the reactor.
    void postReady() {
        if (reactor_) {
            reactor_->post(token_, [this] {
                if (readyCallback_) {
                    readyCallback_();
                }
            });
        }
    }
    // Declares the end of output; the sink's owner hears of it at once.
    void finish() {
        finished_ = true;
        if (const auto sink = sink_.lock()) {
            sink->sourceFinished_ = true;
            sink->notify();
        }
    }
    uint32_t error() const { return error_; }
    bool finished() const { return finished_; }

    // "canSend", "connected" and "error".
    void writeDiagnostics(JsonBuilder& builder) override {
        builder.addField("canSend", canSend());
        builder.addField("connected", isConnected());
        builder.addField("error", uint64_t{error_});
    }

private:
    friend class DataSinkImpl<T>;
    template <typename U>
    friend void connectPipeline(const std::weak_ptr<DataSourceImpl<U>>&,
                                const std::weak_ptr<DataSinkImpl<U>>&, std::shared_ptr<Reactor>);

    std::shared_ptr<Reactor> reactor_;
    Delegate<void()> readyCallback_;
    std::weak_ptr<DataSinkImpl<T>> sink_;
    uint32_t error_ = 0;
    bool finished_ = false;
    AsyncHandle token_;
};

// The consuming end, owned by the consumer through a shared pointer.
template <typename T>
class DataSinkImpl : public DiagnosticsProvider {
public:
    // Releases a held element and wakes the source, which learns it can no
    // longer send.
    ~DataSinkImpl() override { discard(); }

    // Called synchronously when an element lands in the slot and when the source
    // finishes.
    void setReadyCallback(Delegate<void()> callback) { readyCallback_ = callback; }
    bool isConnected() const { return !source_.expired(); }
    // The slot; the null element when empty.
    T& element() { return element_; }
    bool hasInput() const { return !isNullElement(element_); }
    bool sourceFinished() const { return sourceFinished_; }
    uint32_t error() const { return error_; }

    // Empties the slot and wakes the source.
    void discard() {
        const T dropped = std::exchange(element_, T());
        wakeSource();
    }
    // Posts the source's ready notification if the source still exists.
    void wakeSource() {
        if (const auto source = source_.lock()) {
            source->postReady();
        }
    }
    // Refuses further elements while `code` is not 0, on both ends; drops a held
    // element and wakes the source, so 0 reopens the link and the producer resends.
    void setError(uint32_t code) {
        error_ = code;
        if (const auto source = source_.lock()) {
            source->error_ = code;
        }
        discard();
    }

    // "hasInput", "connected" and "finished" (the source ended and the slot is empty).
    void writeDiagnostics(JsonBuilder& builder) override {
        builder.addField("hasInput", hasInput());
        builder.addField("connected", isConnected());
        builder.addField("finished", sourceFinished_ && !hasInput());
    }

private:
    friend class DataSourceImpl<T>;
    template <typename U>
    friend void connectPipeline(const std::weak_ptr<DataSourceImpl<U>>&,
                                const std::weak_ptr<DataSinkImpl<U>>&, std::shared_ptr<Reactor>);

    bool accepts() const { return !hasInput() && !sourceFinished_ && error_ == 0; }
    bool take(T element) {
        element_ = std::move(element);
        notify();
        return error_ == 0;
    }
    void notify() {
        if (readyCallback_) {
            readyCallback_();
        }
    }

    std::weak_ptr<DataSourceImpl<T>> source_;
    Delegate<void()> readyCallback_;
    T element_{};
    bool sourceFinished_ = false;
    uint32_t error_ = 0;
};

// Joins `source` to `sink`; the producer then gets one ready notification through
// `reactor`. Connecting again replaces the peers without telling the former ones.
// Throws std::logic_error "Can't connect expired handle", changing nothing.
template <typename T>
void connectPipeline(const std::weak_ptr<DataSourceImpl<T>>& sourceHandle,
                     const std::weak_ptr<DataSinkImpl<T>>& sinkHandle,
                     std::shared_ptr<Reactor> reactor) {
    const auto source = sourceHandle.lock();
    const auto sink = sinkHandle.lock();
    if (!source || !sink) {
        throw std::logic_error("Can't connect expired handle");
    }
    source->reactor_ = std::move(reactor);
    source->sink_ = sink;
    source->error_ = sink->error_;
    source->postReady();
    sink->source_ = source;
    sink->sourceFinished_ = source->finished_;
}

}  // namespace quorvel
