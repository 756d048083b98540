#pragma once

#include <memory>

namespace quorvel {

// A weak view of an AsyncHandle's token, carried with posted work and requests.
// Test it with canCall before calling back; an empty stub never can.
class AsyncStub {
public:
    AsyncStub() = default;
    explicit AsyncStub(std::weak_ptr<int> token) : token_(std::move(token)) {}
    bool canCall() const { return !token_.expired(); }

private:
    std::weak_ptr<int> token_;
};

// A liveness token owned by an object that posts work or starts requests. Every
// default-constructed handle owns a fresh token; renewing (assigning a new handle)
// or destroying the last copy drops everything queued under the old token.
class AsyncHandle {
public:
    AsyncHandle() : token_(std::make_shared<int>(0)) {}
    AsyncStub getStub() const { return AsyncStub(token_); }

private:
    std::shared_ptr<int> token_;
};

}  // namespace quorvel
