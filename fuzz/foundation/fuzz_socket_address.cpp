// Address text from outside (host names, ICE candidates, URLs) through the parser,
// the printer and the order: the only failure allowed is std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/net/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto family = static_cast<quorvel::inet::AddressType>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool parses = quorvel::SocketAddress::isAddressString(family, text);
    try {
        const quorvel::SocketAddress address(family, text, static_cast<int>(size));
        std::ostringstream out;
        out << address << quorvel::SocketAddress(address, 80);
        if (address < address || !(address == address)) {
            __builtin_trap();
        }
    } catch (const std::invalid_argument&) {
        if (parses) {
            __builtin_trap();  // the two parsers must agree
        }
    }
    return 0;
}
