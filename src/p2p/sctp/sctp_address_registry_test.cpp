/*
 * Tests the table that maps a 32-bit handle to a live SctpUdpOutput. Each case adds recording
 * outputs to a table of its own, then sends or looks up by handle and checks which output, if any,
 * is reached. The cases read a handle as a slot index in its low 16 bits and a generation in its
 * high 16 bits, which lets them tell reuse of a slot from reuse of a handle.
 */
#include "p2p/sctp/sctp_address_registry.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/sctp/sctp_udp_output.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

// Copies each packet, so the checks do not depend on the caller's buffer, and answers with a fixed
// result, so a test can see that the registry passes the return value back.
class RecordingOutput : public SctpUdpOutput {
public:
    explicit RecordingOutput(int result = 0) : result_(result) {}
    int output(const void* buffer, size_t length, uint8_t tos, uint8_t setDf) override {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        packets.emplace_back(bytes, bytes + length);
        lastTos = tos;
        lastSetDf = setDf;
        return result_;
    }
    SocketAddress peerAddress() override { return SocketAddress(); }

    std::vector<std::vector<uint8_t>> packets;
    uint8_t lastTos = 0;
    uint8_t lastSetDf = 0;

private:
    int result_;
};

// Handle 0x00020205 splits into slot 517 (0x205) and generation 2.
constexpr uint32_t slotOf(uint32_t handle) {
    return handle & 0xFFFF;
}
constexpr uint32_t generationOf(uint32_t handle) {
    return handle >> 16;
}

// Registering addresses needs a live library; a local table keeps each case's slots
// and generations its own.
class SctpAddressRegistryTest : public ::testing::Test {
protected:
    SctpAddressRegistryTest() : service_(std::make_unique<SctpUdpService>(reactor_.reactor())) {}
    // The table is destroyed on the reactor thread and before the service. reactor_ is declared
    // first, so it outlives both.
    ~SctpAddressRegistryTest() override {
        reactor_.runSync([this] { registry_.reset(); });
        service_.reset();
    }

    SctpAddressRegistry& registry() { return *registry_; }

    testing::ReactorThread reactor_;
    std::unique_ptr<SctpUdpService> service_;
    std::unique_ptr<SctpAddressRegistry> registry_ = std::make_unique<SctpAddressRegistry>();
};

TEST_F(SctpAddressRegistryTest, HandsEachPacketToTheOutputItsHandleNames) {
    RecordingOutput first;
    RecordingOutput second(55);
    const uint32_t firstHandle = registry().add(&first);
    const uint32_t secondHandle = registry().add(&second);
    ASSERT_NE(firstHandle, secondHandle);
    ASSERT_NE(firstHandle, 0u);

    const uint8_t packet[] = {1, 2, 3};
    EXPECT_EQ(registry().output(secondHandle, packet, sizeof packet, 7, 1), 55);
    // Sends only two of the three bytes, which shows that the length argument and not the array
    // decides what arrives.
    EXPECT_EQ(registry().output(firstHandle, packet, 2, 0, 0), 0);

    ASSERT_EQ(second.packets.size(), 1u);
    EXPECT_EQ(second.packets[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(second.lastTos, 7);
    EXPECT_EQ(second.lastSetDf, 1);
    ASSERT_EQ(first.packets.size(), 1u);
    EXPECT_EQ(first.packets[0], (std::vector<uint8_t>{1, 2}));
    registry().remove(firstHandle);
    registry().remove(secondHandle);
}

TEST_F(SctpAddressRegistryTest, RefusesPacketsForHandlesThatNameNoLiveLink) {
    RecordingOutput old;
    RecordingOutput current;
    // Walk the search round so that the next add lands on the freed slot again.
    const uint32_t oldHandle = registry().add(&old);
    registry().remove(oldHandle);
    // With one filler fewer than there are slots, the fillers take all the slots but the freed
    // one, so the next add has to return to it. The vector gets its full size up front because the
    // registry is given pointers to its elements, which must not move.
    std::vector<RecordingOutput> fillers(SctpAddressRegistry::kSlotCount - 1);
    std::vector<uint32_t> fillerHandles;
    for (auto& filler : fillers) {
        fillerHandles.push_back(registry().add(&filler));
    }
    const uint32_t currentHandle = registry().add(&current);
    ASSERT_EQ(slotOf(currentHandle), slotOf(oldHandle));
    ASSERT_NE(currentHandle, oldHandle);

    // The two out-of-range entries carry generation 1, so it is their slot index that names
    // nothing: 1024 | 1 << 16 is 0x10400. The wide address holds the live handle in its low 32
    // bits, so a lookup that cut it to 32 bits would wrongly reach current.
    const struct {
        const char* what;
        uintptr_t address;
    } refused[] = {
        {"the slot's earlier generation", oldHandle},
        {"a slot index past the table", 1024u | 1u << 16},
        {"the largest slot index", 0xFFFFu | 1u << 16},
        {"an address wider than a handle", (uintptr_t{1} << 32) | currentHandle},
        {"the handle of a full table", 0},
    };
    const uint8_t packet[] = {9};
    for (const auto& c : refused) {
        EXPECT_EQ(registry().output(c.address, packet, sizeof packet, 0, 0),
                  SctpAddressRegistry::kUnknownAddressError)
            << c.what;
    }
    EXPECT_TRUE(old.packets.empty());
    EXPECT_TRUE(current.packets.empty());
    // The live handle still works after all the refusals.
    EXPECT_EQ(registry().output(currentHandle, packet, sizeof packet, 0, 0), 0);
    EXPECT_EQ(current.packets.size(), 1u);

    // A stale handle frees nothing.
    registry().remove(oldHandle);
    EXPECT_EQ(registry().find(currentHandle), &current);
    registry().remove(currentHandle);
    EXPECT_EQ(registry().find(currentHandle), nullptr);
    for (uint32_t handle : fillerHandles) {
        registry().remove(handle);
    }
}

TEST_F(SctpAddressRegistryTest, FullTableRefusesThenGivesOutExactlyTheFreedSlot) {
    // One output more than there are slots; the last one is used for the adds on a full table.
    std::vector<RecordingOutput> outputs(SctpAddressRegistry::kSlotCount + 1);
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < SctpAddressRegistry::kSlotCount; ++i) {
        handles.push_back(registry().add(&outputs[i]));
        ASSERT_NE(handles.back(), 0u);
        // A fresh table gives out slots in rising order, so handles[i] lies in slot i and
        // handles[517] below is known to be slot 517.
        EXPECT_EQ(slotOf(handles.back()), i);
    }
    EXPECT_EQ(registry().add(&outputs.back()), 0u);

    // The freed slot is the only one left, so the next add must take it. Its generation goes from
    // 1 to 2, which makes the new handle 517 + 2 * 65536 = 131589 and keeps the old one stale.
    registry().remove(handles[517]);
    const uint32_t reused = registry().add(&outputs.back());
    EXPECT_EQ(slotOf(reused), 517u);
    EXPECT_EQ(generationOf(reused), 2u);
    EXPECT_EQ(registry().add(&outputs.back()), 0u);

    // The old handle would free nothing, so the loop below needs the new one to release slot 517.
    handles[517] = reused;
    for (uint32_t handle : handles) {
        registry().remove(handle);
    }
}

// The search goes on from the last slot given out: slot 0 is free again, yet the second add gets
// slot 1.
TEST_F(SctpAddressRegistryTest, FreedSlotWaitsWhileOthersAreFree) {
    RecordingOutput output;
    const uint32_t first = registry().add(&output);
    registry().remove(first);
    const uint32_t second = registry().add(&output);
    EXPECT_EQ(slotOf(first), 0u);
    EXPECT_EQ(slotOf(second), 1u);
    registry().remove(second);
}

TEST_F(SctpAddressRegistryTest, GenerationWrapsToOneNeverZero) {
    // The fillers hold all the slots but the last, so each add below must reuse that one slot and
    // moves its generation on by one.
    std::vector<RecordingOutput> fillers(SctpAddressRegistry::kSlotCount - 1);
    std::vector<uint32_t> fillerHandles;
    for (auto& filler : fillers) {
        fillerHandles.push_back(registry().add(&filler));
    }
    RecordingOutput output;
    uint32_t handle = 0;
    // Runs through the generations from 1 to kMaxGeneration. The add after the loop must give 1
    // again: generation 0 in slot 0 would make handle 0, which stands for a full table.
    for (uint32_t i = 1; i <= SctpAddressRegistry::kMaxGeneration; ++i) {
        handle = registry().add(&output);
        ASSERT_EQ(generationOf(handle), i);
        registry().remove(handle);
    }
    handle = registry().add(&output);
    EXPECT_EQ(slotOf(handle), SctpAddressRegistry::kSlotCount - 1);
    EXPECT_EQ(generationOf(handle), 1u);
    registry().remove(handle);
    for (uint32_t filler : fillerHandles) {
        registry().remove(filler);
    }
}

}  // namespace
}  // namespace quorvel
