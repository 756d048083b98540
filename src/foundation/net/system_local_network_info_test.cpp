/*
 * Checks the interface listing and the single-interface lookup twice: over a table filled in by
 * the fixture, and over the system's own adapters inside a network namespace. The fixture and its
 * info object share one table through a shared pointer, so a test edits the table between calls
 * and sees the change at the next one. The namespace test collects its results inside the callback
 * and compares them outside, and skips itself when the namespace cannot be made.
 */
#include "foundation/net/system_local_network_info.h"

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "tests/support/network_namespace.h"
#include "tests/support/peer_process.h"

namespace quorvel {
namespace {

using netplatform::Adapter;
using netplatform::AdapterAddress;
using netplatform::SuffixOrigin;

// Goes through the stream operator so that expectations can be written as text, with IPv6 in
// brackets and an invalid address as "(invalid address)".
std::string display(const SocketAddress& address) {
    std::ostringstream text;
    text << address;
    return text.str();
}

AdapterAddress address(const SocketAddress& from, uint32_t prefix,
                       SuffixOrigin origin = SuffixOrigin::Other, bool deprecated = false) {
    AdapterAddress entry;
    // Copying length() bytes lets the one helper serve IPv4 and IPv6 socket addresses, whose sizes
    // differ.
    std::memcpy(&entry.address, from.sockAddr(), static_cast<size_t>(from.length()));
    entry.length = static_cast<socklen_t>(from.length());
    entry.prefixLength = prefix;
    entry.suffixOrigin = origin;
    entry.deprecated = deprecated;
    return entry;
}

// An adapter table handed in by the test, per family; it can also fail.
class TableSource : public netplatform::AdapterSource {
public:
    bool listAdapters(int nativeFamily, std::vector<Adapter>& adapters) override {
        ++queries;
        if (failing) {
            return false;
        }
        adapters = nativeFamily == AF_INET ? v4 : v6;
        return true;
    }
    std::vector<Adapter> v4, v6;
    bool failing = false;
    int queries = 0;
};

class LocalNetworkInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loopback comes first in both tables, so interfaceFor has to step over it rather than
        // take the first entry.
        const Adapter loopback4{
            "lo", true, true, {address(SocketAddress(inet::IPv4, "127.0.0.1", 0), 8)}};
        const Adapter loopback6{
            "lo", true, true, {address(SocketAddress(inet::IPv6, "::1", 0), 128)}};
        // eth1 is down but has an ordinary address; the listing must still carry it, with up
        // false.
        source->v4 = {
            loopback4,
            {"eth0", true, false, {address(SocketAddress(inet::IPv4, "10.1.2.3", 0), 24)}},
            {"eth1", false, false, {address(SocketAddress(inet::IPv4, "10.9.0.1", 0), 16)}}};
        // Four addresses on one adapter cover the filter: the link-layer one and the plain last
        // one are kept, the random and the deprecated ones dropped.
        source->v6 = {loopback6,
                      {"eth0",
                       true,
                       false,
                       {address(SocketAddress(inet::IPv6, "2001:db8::211:22ff:fe33:4455", 0), 64,
                                SuffixOrigin::LinkLayer),
                        address(SocketAddress(inet::IPv6, "2001:db8::1234:5678", 0), 64,
                                SuffixOrigin::Random),
                        address(SocketAddress(inet::IPv6, "2001:db8::dead", 0), 64,
                                SuffixOrigin::Other, true),
                        address(SocketAddress(inet::IPv6, "2001:db8::77", 0), 64)}}};
    }

    std::shared_ptr<TableSource> source = std::make_shared<TableSource>();
    // Declared after source, because members are initialised in order and this one copies the
    // pointer.
    SystemLocalNetworkInfo info{source};
};

TEST_F(LocalNetworkInfoTest, ListsIpv4ThenIpv6WithoutTemporaryOrDeprecatedAddresses) {
    std::vector<NetworkInterface> got(1);  // appended to, never cleared
    info.localInterfaces(got);
    struct Row {
        const char* name;
        const char* address;
        uint32_t prefix;
        bool up, loopback, linkLayer;
    };
    // The first row is the blank element that was in the vector beforehand.
    const Row expected[] = {
        {"", "(invalid address)", 0, false, false, false},
        {"lo", "127.0.0.1", 8, true, true, false},
        {"eth0", "10.1.2.3", 24, true, false, false},
        {"eth1", "10.9.0.1", 16, false, false, false},
        {"lo", "[::1]", 128, true, true, false},
        {"eth0", "[2001:db8::211:22ff:fe33:4455]", 64, true, false, true},
        {"eth0", "[2001:db8::77]", 64, true, false, false},
    };
    // Fatal, since the loop below indexes expected by the size of got.
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, expected[i].name);
        EXPECT_EQ(display(got[i].address), expected[i].address);
        EXPECT_EQ(got[i].prefixLength, expected[i].prefix);
        EXPECT_EQ(got[i].up, expected[i].up);
        EXPECT_EQ(got[i].loopback, expected[i].loopback);
        EXPECT_EQ(got[i].linkLayerSuffix, expected[i].linkLayer);
        EXPECT_EQ(got[i].id, 0);
    }
}

TEST_F(LocalNetworkInfoTest, InterfaceForSkipsLoopbackAndAnswersDefaultsOtherwise) {
    const NetworkInterface v4 = info.interfaceFor(inet::IPv4);
    EXPECT_EQ(v4.name, "eth0");
    EXPECT_EQ(display(v4.address), "10.1.2.3");
    // The first address, without the temporary and deprecated filter.
    source->v6[1].addresses.erase(source->v6[1].addresses.begin());
    EXPECT_EQ(display(info.interfaceFor(inet::IPv6).address), "[2001:db8::1234:5678]");

    // With loopback alone in the table, no adapter qualifies and a default record comes back.
    source->v6 = {source->v6[0]};
    const NetworkInterface none = info.interfaceFor(inet::IPv6);
    EXPECT_FALSE(none.address.isValid());
    EXPECT_EQ(none.name, "");

    source->failing = true;
    std::vector<NetworkInterface> nothing;
    info.localInterfaces(nothing);
    EXPECT_TRUE(nothing.empty());
    EXPECT_FALSE(info.interfaceFor(inet::IPv4).address.isValid());
}

// The real adapter table, in a network namespace the test builds: a veth pair with a
// fixed hardware address, one address of each kind, and a second link left down.
TEST(SystemLocalNetworkInfo, ReadsTheSystemsAdaptersWithTheirStateAndFlags) {
    std::vector<NetworkInterface> got;
    NetworkInterface chosen;
    const bool entered = testing::runInNetworkNamespace([&] {
        // addrgenmode none stops the kernel from adding its own link-local addresses, which would
        // show up as extra rows. nodad skips duplicate address detection, so the addresses are
        // usable at once, and preferred_lft 0 makes ::dead deprecated. The ::11:22ff:fe33:4455
        // suffix is the EUI-64 form of tn0's hardware address: 02 becomes 00 by flipping its 0x02
        // bit, and ff:fe goes in the middle.
        testing::runCommand(
            "ip link add tn0 address 02:11:22:33:44:55 type veth peer name tn1 && "
            "ip link add tn2 type veth peer name tn3 && "
            "for l in tn0 tn1 tn2; do ip link set $l addrgenmode none; done && "
            "ip link set tn0 up && ip link set tn1 up && "
            "ip addr add 10.1.2.3/24 dev tn0 && ip addr add 10.5.5.5/16 dev tn2 && "
            "ip addr add 2001:db8::11:22ff:fe33:4455/64 dev tn0 nodad && "
            "ip addr add 2001:db8::77/64 dev tn0 nodad && "
            "ip addr add 2001:db8::dead/64 dev tn0 nodad preferred_lft 0");
        SystemLocalNetworkInfo info;
        info.localInterfaces(got);
        chosen = info.interfaceFor(inet::IPv4);
    });
    if (!entered) {
        GTEST_SKIP() << "*** SKIPPED: cannot make a network namespace (needs root)";
    }
    std::vector<std::string> rows;
    for (const NetworkInterface& i : got) {
        std::ostringstream row;
        row << i.name << " " << i.address << "/" << i.prefixLength << (i.up ? " up" : " down")
            << (i.loopback ? " loopback" : "") << (i.linkLayerSuffix ? " link-layer" : "");
        rows.push_back(row.str());
    }
    // tn1 and tn3 have no addresses and so no rows, and ::dead is filtered out. The comparison
    // includes order: ::77 is expected ahead of the address added before it.
    const std::vector<std::string> expected = {
        "lo 127.0.0.1/8 up loopback", "tn0 10.1.2.3/24 up",
        "tn2 10.5.5.5/16 down",       "lo [::1]/128 up loopback",
        "tn0 [2001:db8::77]/64 up",   "tn0 [2001:db8::11:22ff:fe33:4455]/64 up link-layer",
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(chosen.name, "tn0");
    EXPECT_EQ(display(chosen.address), "10.1.2.3");
}

}  // namespace
}  // namespace quorvel
