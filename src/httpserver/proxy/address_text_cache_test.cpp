#include "httpserver/proxy/address_text_cache.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A kept text is handed out only for the same address bytes, whatever the port.
TEST(AddressTextCache, GivesTheTextOfTheAddressAskedFor) {
    AddressTextCache cache;
    const struct {
        SocketAddress address;
        const char* text;
    } steps[] = {
        {SocketAddress(inet::IPv4, "127.0.0.1", 80), "127.0.0.1"},
        {SocketAddress(inet::IPv4, "127.0.0.1", 8080), "127.0.0.1"},
        {SocketAddress(inet::IPv4, "127.0.0.2", 8080), "127.0.0.2"},
        {SocketAddress(inet::IPv6, "::1", 8080), "::1"},
        {SocketAddress(inet::IPv6, "::2", 8080), "::2"},
        {SocketAddress(inet::IPv4, "127.0.0.1", 80), "127.0.0.1"},
        {SocketAddress(), ""},
        {SocketAddress(inet::IPv4, "10.1.2.3", 1), "10.1.2.3"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(cache.textOf(step.address), step.text);
    }
}

}  // namespace
}  // namespace quorvel
