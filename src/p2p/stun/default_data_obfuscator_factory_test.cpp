#include "p2p/stun/default_data_obfuscator_factory.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/stun_test_doubles.h"

namespace quorvel {
namespace {

TEST(DefaultDataObfuscatorFactory, OffersNoTypesAndMakesOnlyThePassThrough) {
    DefaultDataObfuscatorFactory factory(std::make_shared<testing::CountingRandomSource>());
    // Filled beforehand, so the test fails if the factory merely adds nothing instead of clearing.
    std::vector<int> types = {1, 2, 3};
    factory.supportedTypes(types);
    EXPECT_TRUE(types.empty());

    EXPECT_THROW(factory.create(obfuscation::kPad32), std::invalid_argument);
    EXPECT_THROW(factory.create(-1), std::invalid_argument);
    const auto first = factory.create(obfuscation::kNone);
    const auto second = factory.create(obfuscation::kNone);
    ASSERT_NE(first, nullptr);
    // Each call must make its own object, not hand out a shared one.
    EXPECT_NE(first, second);
}

TEST(DefaultDataObfuscatorFactory, PassThroughLeavesPayloadAndAddsNoHeader) {
    DefaultDataObfuscatorFactory factory(std::make_shared<testing::CountingRandomSource>());
    const auto obfuscator = factory.create(obfuscation::kNone);
    EXPECT_EQ(obfuscator->headerSize(), 0u);
    char payload[] = "payload";
    char headerBytes[128] = {};
    MutableBuffer header{headerBytes, sizeof(headerBytes)};
    // The length 7 leaves out the terminating zero, which the string comparison below relies on.
    obfuscator->obfuscate({payload, 7}, header);
    EXPECT_EQ(header.size, 0u);
    EXPECT_STREQ(payload, "payload");
    MutableBuffer received{payload, 7};
    obfuscator->deobfuscate(received);
    EXPECT_EQ(received.data, payload);
    EXPECT_EQ(received.size, 7u);
}

}  // namespace
}  // namespace quorvel
