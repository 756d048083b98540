#pragma once

#include <utility>

#include "foundation/base/bad_call_error.h"

namespace quorvel {

template <typename Signature>
class Delegate;

// A callback of two pointers: a plain stub function and the object it is handed.
// It never allocates and does not own or keep alive its object: whoever stores a
// delegate relies on the object outliving it, or guards the call with an AsyncStub.
// Calling an empty delegate throws BadCallError.
template <typename R, typename... Args>
class Delegate<R(Args...)> {
public:
    using Stub = R (*)(void*, Args...);

    constexpr Delegate() = default;
    constexpr Delegate(Stub function, void* target) : stub_(function), object_(target) {}

    // A delegate that calls `object->*Method(args...)`.
    template <auto Method, typename T>
    static constexpr Delegate fromMember(T* object) {
        return Delegate(&memberStub<Method, T>,
                        const_cast<void*>(static_cast<const void*>(object)));
    }

    // A delegate that calls the free function `Function(args...)`.
    template <R (*Function)(Args...)>
    static constexpr Delegate fromFunction() {
        return Delegate(&functionStub<Function>, nullptr);
    }

    R operator()(Args... args) const {
        if (stub_ == nullptr) {
            throw BadCallError();
        }
        return stub_(object_, std::forward<Args>(args)...);
    }

    constexpr explicit operator bool() const { return stub_ != nullptr; }
    constexpr bool operator==(const Delegate&) const = default;

    constexpr Stub stub() const { return stub_; }
    constexpr void* object() const { return object_; }

private:
    template <auto Method, typename T>
    static R memberStub(void* object, Args... args) {
        return (static_cast<T*>(object)->*Method)(std::forward<Args>(args)...);
    }
    template <R (*Function)(Args...)>
    static R functionStub(void*, Args... args) {
        return Function(std::forward<Args>(args)...);
    }

    Stub stub_ = nullptr;
    void* object_ = nullptr;
};

namespace detail {
template <typename>
struct MemberSignature;
template <typename C, typename R, typename... Args>
struct MemberSignature<R (C::*)(Args...)> {
    using type = R(Args...);
};
template <typename C, typename R, typename... Args>
struct MemberSignature<R (C::*)(Args...) const> {
    using type = R(Args...);
};
}  // namespace detail

// makeDelegate<&Class::member>(object): the delegate type follows the member's signature.
template <auto Method, typename T>
constexpr auto makeDelegate(T* object) {
    using Signature = typename detail::MemberSignature<decltype(Method)>::type;
    return Delegate<Signature>::template fromMember<Method>(object);
}

}  // namespace quorvel
