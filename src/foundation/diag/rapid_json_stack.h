#pragma once

// The parse stack of documents and readers that use ThrowingCrtAllocator.
// RapidJSON's own stack tests for room by adding to its top pointer, which is null
// until the first push: undefined behaviour that sanitizers report on every parse.
// This one compares sizes instead and is otherwise the same stack. Included by
// rapid_json.h only, before any RapidJSON header that instantiates a stack.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include <rapidjson/internal/stack.h>

namespace quorvel::json {

// The C heap, failing with std::bad_alloc rather than a null pointer.
class ThrowingCrtAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) { return size == 0 ? nullptr : checked(std::malloc(size)); }
    void* Realloc(void* original, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        return checked(std::realloc(original, newSize));
    }
    static void Free(void* p) { std::free(p); }

private:
    static void* checked(void* p) {
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return p;
    }
};

}  // namespace quorvel::json

namespace rapidjson::internal {

template <>
class Stack<quorvel::json::ThrowingCrtAllocator> {
public:
    using Allocator = quorvel::json::ThrowingCrtAllocator;

    Stack(Allocator* allocator, size_t stackCapacity)
        : allocator_(allocator), initialCapacity_(stackCapacity) {}
    Stack(Stack&& other) noexcept { take(other); }
    Stack& operator=(Stack&& other) noexcept {
        if (&other != this) {
            destroy();
            take(other);
        }
        return *this;
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() { destroy(); }

    void Swap(Stack& other) noexcept {
        std::swap(allocator_, other.allocator_);
        std::swap(ownAllocator_, other.ownAllocator_);
        std::swap(stack_, other.stack_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(initialCapacity_, other.initialCapacity_);
    }

    void Clear() { size_ = 0; }
    void ShrinkToFit() {
        if (Empty()) {
            Allocator::Free(stack_);
            stack_ = nullptr;
            capacity_ = 0;
        } else {
            resize(size_);
        }
    }

    template <typename T>
    void Reserve(size_t count = 1) {
        if (sizeof(T) * count > capacity_ - size_) {
            expand(sizeof(T) * count);
        }
    }
    template <typename T>
    T* Push(size_t count = 1) {
        Reserve<T>(count);
        return PushUnsafe<T>(count);
    }
    template <typename T>
    T* PushUnsafe(size_t count = 1) {
        RAPIDJSON_ASSERT(sizeof(T) * count <= capacity_ - size_);
        T* pushed = reinterpret_cast<T*>(stack_ + size_);
        size_ += sizeof(T) * count;
        return pushed;
    }
    template <typename T>
    T* Pop(size_t count) {
        RAPIDJSON_ASSERT(size_ >= count * sizeof(T));
        size_ -= count * sizeof(T);
        return reinterpret_cast<T*>(stack_ + size_);
    }
    template <typename T>
    T* Top() {
        RAPIDJSON_ASSERT(size_ >= sizeof(T));
        return reinterpret_cast<T*>(stack_ + size_ - sizeof(T));
    }
    template <typename T>
    const T* Top() const {
        RAPIDJSON_ASSERT(size_ >= sizeof(T));
        return reinterpret_cast<const T*>(stack_ + size_ - sizeof(T));
    }
    template <typename T>
    T* End() {
        return reinterpret_cast<T*>(stack_ + size_);
    }
    template <typename T>
    const T* End() const {
        return reinterpret_cast<const T*>(stack_ + size_);
    }
    template <typename T>
    T* Bottom() {
        return reinterpret_cast<T*>(stack_);
    }
    template <typename T>
    const T* Bottom() const {
        return reinterpret_cast<const T*>(stack_);
    }

    bool HasAllocator() const { return allocator_ != nullptr; }
    Allocator& GetAllocator() {
        RAPIDJSON_ASSERT(allocator_);
        return *allocator_;
    }
    bool Empty() const { return size_ == 0; }
    size_t GetSize() const { return size_; }
    size_t GetCapacity() const { return capacity_; }

private:
    // Room for `bytes` more: the first block is the initial capacity, each later one
    // half as big again as the stack, or just enough when that is more.
    void expand(size_t bytes) {
        size_t capacity = initialCapacity_;
        if (stack_ != nullptr) {
            capacity = capacity_ + (capacity_ + 1) / 2;
        } else if (allocator_ == nullptr) {
            ownAllocator_ = allocator_ = new Allocator();
        }
        resize(capacity < size_ + bytes ? size_ + bytes : capacity);
    }
    void resize(size_t capacity) {
        stack_ = static_cast<char*>(allocator_->Realloc(stack_, capacity_, capacity));
        capacity_ = capacity;
    }
    void take(Stack& other) {
        allocator_ = std::exchange(other.allocator_, nullptr);
        ownAllocator_ = std::exchange(other.ownAllocator_, nullptr);
        stack_ = std::exchange(other.stack_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        initialCapacity_ = std::exchange(other.initialCapacity_, 0);
    }
    void destroy() {
        Allocator::Free(stack_);
        delete ownAllocator_;
    }

    Allocator* allocator_ = nullptr;
    Allocator* ownAllocator_ = nullptr;
    char* stack_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t initialCapacity_ = 0;
};

}  // namespace rapidjson::internal
