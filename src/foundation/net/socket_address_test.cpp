/*
 * Checks SocketAddress as a plain value: how it is built, read back, printed, compared and
 * ordered. Most of the work is done by tables whose rows run through one loop, with a trace naming
 * the row that failed. Printing goes through the stream operator by way of display(), and scoped()
 * makes IPv6 addresses with a chosen scope, which the text constructor cannot. The tests share no
 * state and can run in any order.
 */
#include "foundation/net/socket_address.h"

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quorvel {
namespace {

std::string display(const SocketAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// The text constructor drops a zone, so the scope is patched into a copy of the system structure,
// which then goes through the raw constructor.
SocketAddress scoped(const std::string& text, int port, uint32_t scope) {
    SocketAddress address(inet::IPv6, text, port);
    sockaddr_in6 raw;
    // Copies the 28 bytes into a real sockaddr_in6 rather than writing through a cast pointer.
    std::memcpy(&raw, address.sockAddr(), sizeof(raw));
    raw.sin6_scope_id = scope;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&raw), sizeof(raw));
}

TEST(SocketAddress, EmptyAddressHasNothing) {
    const SocketAddress empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.addressType(), inet::None);
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.addrSize(), 0u);
    // Both ends are null, so the address bytes form an empty range.
    EXPECT_EQ(empty.addrData(), nullptr);
    EXPECT_EQ(empty.addrDataEnd(), nullptr);
    EXPECT_EQ(empty.addressString(), "");
    EXPECT_EQ(display(empty), "(invalid address)");
}

// Parse, store and print, one row per spelling.
TEST(SocketAddress, TextAddressesParseStoreAndPrint) {
    // `length` is the stored size in bytes, `addressString` the bare address, and `display` the
    // printed form with brackets and port.
    struct Case {
        inet::AddressType family;
        std::string text;
        int port;
        int length;
        std::string addressString;
        std::string display;
        bool loopback;
    };
    const Case cases[] = {
        {inet::IPv4, "192.168.1.10", 554, 16, "192.168.1.10", "192.168.1.10:554", false},
        {inet::IPv4, "10.0.0.5", 0, 16, "10.0.0.5", "10.0.0.5", false},
        {inet::IPv4, "127.1.2.3", 1, 16, "127.1.2.3", "127.1.2.3:1", true},
        {inet::IPv4, "255.0.0.1", 1, 16, "255.0.0.1", "255.0.0.1:1", false},
        {inet::IPv4, "128.0.0.1", 1, 16, "128.0.0.1", "128.0.0.1:1", false},
        {inet::IPv6, "::1", 80, 28, "::1", "[::1]:80", true},
        {inet::IPv6, "::2", 80, 28, "::2", "[::2]:80", false},
        {inet::IPv6, "FE80:0:0:0:0:0:0:1", 443, 28, "fe80::1", "[fe80::1]:443", false},
        {inet::IPv6, "fe80::1%eth0", 5, 28, "fe80::1", "[fe80::1]:5", false},
        {inet::IPv6, "::ffff:10.1.2.3", 9, 28, "::ffff:10.1.2.3", "[::ffff:10.1.2.3]:9", false},
        {inet::PointToPoint, "ignored text", 8887, 4, "", "pp:8887", false},
        {inet::IPv4, "1.2.3.4", 65536 + 7, 16, "1.2.3.4", "1.2.3.4:7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SocketAddress address(c.family, c.text, c.port);
        EXPECT_TRUE(address.isValid());
        EXPECT_EQ(address.addressType(), c.family);
        EXPECT_EQ(address.length(), c.length);
        EXPECT_EQ(address.addressString(), c.addressString);
        EXPECT_EQ(display(address), c.display);
        EXPECT_EQ(address.isLoopback(), c.loopback);
        // Holds for each row, "fe80::1%eth0" included, because the zone is checked and then
        // dropped.
        EXPECT_EQ(address.scopeId(), 0u);
    }
    const SocketAddress v4(inet::IPv4, "192.168.1.10", 554);
    ASSERT_EQ(v4.addrSize(), 4u);
    // The two pointers serve as an iterator pair; four bytes in network order are expected
    // whatever the machine's byte order.
    EXPECT_EQ(std::vector<unsigned char>(v4.addrData(), v4.addrDataEnd()),
              (std::vector<unsigned char>{192, 168, 1, 10}));
    // The stored form is the system's own: it goes to system calls unchanged.
    EXPECT_EQ(v4.sockAddr()->sa_family, AF_INET);
    EXPECT_EQ(SocketAddress(inet::IPv6, "::1", 1).sockAddr()->sa_family, AF_INET6);
    EXPECT_EQ(SocketAddress(inet::PointToPoint, "", 1).addrSize(), 0u);
}

TEST(SocketAddress, BadTextFamilyOrSizeThrowsInvalidArgument) {
    struct Case {
        // Wrapped in a function so that the constructor runs inside the try block below and not
        // while the table is being built.
        std::function<void()> make;
        const char* message;
    };
    const unsigned char bytes[16] = {};
    // The message tells which check refused the input. "fe80::1%" has an empty zone and "fe80::1%a
    // b" a space in it. In the last row the length of 129 is refused before any copying, so the
    // 16-byte array is not read past its end.
    const Case cases[] = {
        {[] { SocketAddress(inet::IPv4, "not an address", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(inet::IPv4, "::1", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(inet::IPv6, "10.1.2.3", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(inet::IPv6, "fe80::1%", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(inet::IPv6, "fe80::1%a b", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(inet::IPv4, "", 1); }, "Invalid SocketAddress string"},
        {[] { SocketAddress(static_cast<inet::AddressType>(7), "1.2.3.4", 1); },
         "Invalid SocketAddress family"},
        {[&] { SocketAddress(inet::IPv4, bytes, 16, 1); }, "IPv4 address is wrong size"},
        {[&] { SocketAddress(inet::IPv6, bytes, 4, 1); }, "IPv6 address is wrong size"},
        {[&] { SocketAddress(inet::PointToPoint, bytes, 4, 1); }, "Invalid SocketAddress family"},
        {[] { SocketAddress(inet::IPv4, static_cast<inet::SpecialAddress>(2), 1); },
         "Invalid special address"},
        {[] { SocketAddress(inet::PointToPoint, inet::Any, 1); }, "Invalid SocketAddress family"},
        {[] { SocketAddress(SocketAddress(inet::PointToPoint, "", 5), 6); },
         "Invalid SocketAddress family"},
        {[] { SocketAddress(SocketAddress(), 6); }, "Invalid SocketAddress family"},
        {[&] { SocketAddress(reinterpret_cast<const sockaddr*>(bytes), 129); },
         "Address length too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.make();
            // Reached only when the constructor returned normally. An exception of another type
            // passes the handler and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(SocketAddress, SpecialBytesAndRawConstructorsBuildTheSameAddresses) {
    // Equality covers length and stored bytes, so these comparisons also show that the different
    // constructors leave the same family, port and zero padding.
    EXPECT_EQ(SocketAddress(inet::IPv4, inet::Loopback, 9),
              SocketAddress(inet::IPv4, "127.0.0.1", 9));
    EXPECT_EQ(SocketAddress(inet::IPv6, inet::Any, 9), SocketAddress(inet::IPv6, "::", 9));
    EXPECT_EQ(SocketAddress(inet::IPv4, inet::Any, 0).addressString(), "0.0.0.0");
    const unsigned char bytes[4] = {10, 0, 0, 1};
    EXPECT_EQ(SocketAddress(inet::IPv4, bytes, 4, 80), SocketAddress(inet::IPv4, "10.0.0.1", 80));

    // The largest length accepted; 129 is refused in the test above.
    unsigned char raw[128];
    for (size_t i = 0; i < sizeof(raw); ++i) {
        // Values run from 1 to 128, so none is zero and a byte that was not copied would show
        // against the zeroed storage.
        raw[i] = static_cast<unsigned char>(i + 1);
    }
    const SocketAddress whole(reinterpret_cast<const sockaddr*>(raw), sizeof(raw));
    EXPECT_EQ(whole.length(), 128);
    // Only bytes and length are compared, since the first two bytes are filler and not a
    // meaningful family.
    EXPECT_EQ(std::memcmp(whole.sockAddr(), raw, sizeof(raw)), 0);
}

TEST(SocketAddress, PortReplacementKeepsTheLinkLocalScope) {
    // Scope 3 needs no matching interface, because nothing here talks to the network.
    const SocketAddress linkLocal = scoped("fe80::1", 80, 3);
    const SocketAddress moved(linkLocal, 8080);
    EXPECT_EQ(moved.port(), 8080);
    EXPECT_EQ(moved.scopeId(), 3u);
    // The port differs, but sameAddress looks at the 16 address bytes alone.
    EXPECT_TRUE(moved.sameAddress(linkLocal));
    const SocketAddress v4(SocketAddress(inet::IPv4, "10.1.1.1", 1), 2);
    EXPECT_EQ(v4, SocketAddress(inet::IPv4, "10.1.1.1", 2));
}

TEST(SocketAddress, EqualityCountsScopeAndPortButSameAddressDoesNot) {
    const SocketAddress a = scoped("fe80::1", 80, 1);
    const SocketAddress b = scoped("fe80::1", 80, 2);
    // The scopes 1 and 2 lie within the 28 compared bytes, so equality fails while the address
    // bytes still agree.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.sameAddress(b));
    EXPECT_TRUE(SocketAddress(inet::IPv4, "1.2.3.4", 1)
                    .sameAddress(SocketAddress(inet::IPv4, "1.2.3.4", 2)));
    EXPECT_FALSE(SocketAddress(inet::IPv4, "1.2.3.4", 1) ==
                 SocketAddress(inet::IPv4, "1.2.3.4", 2));
    // Both read as "one", but 4 bytes against 16 settles it before any content is compared.
    EXPECT_FALSE(
        SocketAddress(inet::IPv4, "0.0.0.1", 1).sameAddress(SocketAddress(inet::IPv6, "::1", 1)));
    // Neither side has address bytes, and two empty ranges count as the same.
    EXPECT_TRUE(SocketAddress().sameAddress(SocketAddress(inet::PointToPoint, "", 4)));
}

// Each row: the first sorts strictly before the second.
TEST(SocketAddress, OrderIsStrictByFamilyAddressPortFlowAndScope) {
    const std::pair<SocketAddress, SocketAddress> rows[] = {
        {SocketAddress(inet::IPv4, "10.0.0.1", 5), SocketAddress(inet::IPv4, "10.0.0.1", 6)},
        {SocketAddress(inet::IPv4, "10.0.0.1", 9), SocketAddress(inet::IPv4, "10.0.0.2", 1)},
        {SocketAddress(inet::IPv4, "9.0.0.1", 9), SocketAddress(inet::IPv4, "10.0.0.0", 1)},
        {SocketAddress(inet::IPv4, "255.255.255.255", 65535), SocketAddress(inet::IPv6, "::", 0)},
        {SocketAddress(inet::IPv6, "fe80::1", 7), SocketAddress(inet::IPv6, "fe80::2", 7)},
        {SocketAddress(inet::IPv6, "fe80::1", 255), SocketAddress(inet::IPv6, "fe80::1", 256)},
        {scoped("fe80::1", 7, 1), scoped("fe80::1", 7, 2)},
        {SocketAddress(inet::IPv6, "ffff::", 1), SocketAddress(inet::PointToPoint, "", 0)},
        {SocketAddress(inet::PointToPoint, "", 255), SocketAddress(inet::PointToPoint, "", 256)},
        {SocketAddress(), SocketAddress(inet::IPv4, "0.0.0.0", 0)},
    };
    for (const auto& [low, high] : rows) {
        SCOPED_TRACE(display(low) + " < " + display(high));
        // The order must hold one way, fail the other way and fail against itself; std::map relies
        // on all three.
        EXPECT_TRUE(low < high);
        EXPECT_FALSE(high < low);
        EXPECT_FALSE(low < low);
    }
    // Family 0 takes the default branch, where equal bytes fall through to the lengths, and those
    // are equal too.
    EXPECT_FALSE(SocketAddress() < SocketAddress());

    std::map<SocketAddress, int> byAddress;
    for (const auto& [low, high] : rows) {
        byAddress[low] = 1;
        byAddress[high] = 1;
    }
    // Ten rows give 20 keys. Had the order treated two different addresses as equivalent, the map
    // would have merged them and come out smaller.
    EXPECT_EQ(byAddress.size(), 2 * std::size(rows));  // no two are equivalent
}

TEST(SocketAddress, IsAddressStringAcceptsOnlyNumericTextOfTheFamily) {
    EXPECT_TRUE(SocketAddress::isAddressString(inet::IPv4, "10.1.2.3"));
    EXPECT_FALSE(SocketAddress::isAddressString(inet::IPv6, "10.1.2.3"));
    // The zone is checked for length and characters only, so no interface with that number has to
    // exist.
    EXPECT_TRUE(SocketAddress::isAddressString(inet::IPv6, "fe80::1%2"));
    EXPECT_FALSE(SocketAddress::isAddressString(inet::IPv4, "camera.local"));
    // The constructor takes any text for this family, yet none of it counts as a numeric address.
    EXPECT_FALSE(SocketAddress::isAddressString(inet::PointToPoint, "10.1.2.3"));
    // An unknown family answers false here, whereas the constructor throws for it.
    EXPECT_FALSE(SocketAddress::isAddressString(static_cast<inet::AddressType>(7), "::1"));
}

}  // namespace
}  // namespace quorvel
