#pragma once

#include <utility>

namespace quorvel {

// Owns one reference to a reference-counted Direct3D object and releases it when
// dropped or replaced.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds (a created object).
    static ComPtr adopt(T* object) {
        ComPtr held;
        held.object_ = object;
        return held;
    }
    // Adds a reference of its own to a borrowed object.
    static ComPtr share(T* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        return adopt(object);
    }

    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (T* object = std::exchange(object_, nullptr); object != nullptr) {
            object->Release();
        }
    }
    // For a creation call's out parameter: drops what was held first.
    T** out() {
        reset();
        return &object_;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const ComPtr& other) const { return object_ == other.object_; }

private:
    T* object_ = nullptr;
};

}  // namespace quorvel
