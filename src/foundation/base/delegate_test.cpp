/*
 * Checks the ways of building a Delegate, by raw stub, member function and free function, along
 * with its empty state, size and equality. The last test covers AsyncStub, which guards callbacks
 * whose target may be gone.
 */
#include "foundation/base/delegate.h"

#include <gtest/gtest.h>

#include "foundation/base/async_handle.h"

namespace quorvel {
namespace {

struct Counter {
    int total = 0;
    int add(int n) { return total += n; }
    int get() const { return total; }
};

// Reads the object pointer as a plain number, so the result shows that the delegate passed it
// through unchanged: 40 + 2 = 42.
int recordedObject(void* object, int n) {
    return static_cast<int>(reinterpret_cast<intptr_t>(object)) + n;
}
int twice(int n) {
    return 2 * n;
}

TEST(Delegate, EmptyThrowsBadCallErrorAndCallsNothing) {
    Delegate<void()> empty;
    EXPECT_FALSE(empty);
    try {
        empty();
        FAIL() << "no throw";
    } catch (const BadCallError& e) {
        EXPECT_STREQ(e.what(), "Bad functor call");
    }
    EXPECT_EQ(sizeof(Delegate<void(int)>), 2 * sizeof(void*));
}

TEST(Delegate, CallsStubWithItsObjectAndReturnsItsResult) {
    Delegate<int(int)> raw(&recordedObject, reinterpret_cast<void*>(intptr_t{40}));
    EXPECT_EQ(raw(2), 42);
    Counter counter;
    auto add = makeDelegate<&Counter::add>(&counter);
    EXPECT_EQ(add(3), 3);
    EXPECT_EQ(add(4), 7);
    EXPECT_EQ(makeDelegate<&Counter::get>(&counter)(), 7);
    EXPECT_EQ(Delegate<int(int)>::fromFunction<&twice>()(21), 42);
    // Equal because both hold the same stub instantiation and the same object.
    EXPECT_EQ(add, makeDelegate<&Counter::add>(&counter));
}

TEST(AsyncHandle, StubFollowsTokenThroughCopiesRenewalAndDestruction) {
    EXPECT_FALSE(AsyncStub().canCall());
    AsyncStub stub;
    {
        AsyncHandle handle;
        stub = handle.getStub();
        AsyncHandle copy = handle;
        EXPECT_TRUE(stub.canCall());
        handle = AsyncHandle();
        EXPECT_TRUE(stub.canCall()) << "the copy still holds the token";
        const AsyncStub renewed = handle.getStub();
        // Drops the last owner of the first token; the renewed token still belongs to `handle`.
        copy = AsyncHandle();
        EXPECT_FALSE(stub.canCall());
        EXPECT_TRUE(renewed.canCall());
    }
    EXPECT_FALSE(stub.canCall());
}

}  // namespace
}  // namespace quorvel
