/*
 * Builds, reads, compares and prints socket addresses kept as raw system bytes plus a length.
 * Text, special addresses and port replacement all end in the constructor that takes address
 * bytes, which writes the family, port and address. Each constructor starts from the zeroed
 * default one, and equality and ordering depend on that because they compare stored bytes. Readers
 * first ask addressType(), which turns the stored system family into the engine's number, and then
 * pick the matching layout; families without an address give zero, null or empty text.
 */
#include "foundation/net/socket_address.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/net/socket_numbers.h"

namespace quorvel {
namespace {

// The raw constructor checks against kMaxLength and then copies into the storage, and the
// comparisons use it as their bound, so the two sizes must agree.
static_assert(sizeof(sockaddr_storage) == SocketAddress::kMaxLength);

// Two bytes of family and two of port, with no address after them.
constexpr size_t kPointToPointLength = 4;
// Limit for the text after '%': "eth0" uses 4, and a sixteenth character makes the whole address
// invalid.
constexpr size_t kMaxZoneLength = 15;

// The two numberings differ: IPv6 is 23 for the engine and 10 for Linux, so a plain cast would not
// do for inet_ntop.
int nativeFamilyOf(inet::AddressType family) {
    return netplatform::toNativeFamily(family);
}

bool isZoneCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Parses numeric text of the family into `bytes` (4 or 16 of them). An IPv6 text
// may carry a zone ("%eth0", "%2"), which is checked but not returned.
bool parseAddress(inet::AddressType family, const std::string& text, void* bytes) {
    if (family == inet::IPv4) {
        // inet_pton returns 1 only for well-formed text; 0 means malformed and -1 an unknown
        // family, so both count as failure.
        return ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
    }
    // Other families have no numeric text, which makes isAddressString false for them.
    if (family != inet::IPv6) {
        return false;
    }
    const size_t percent = text.find('%');
    if (percent == std::string::npos) {
        return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    }
    // For "fe80::1%eth0" the size is 12 and percent is 7, leaving 4. "fe80::1%" leaves 0 and is
    // refused.
    const size_t zoneLength = text.size() - percent - 1;
    if (zoneLength == 0 || zoneLength > kMaxZoneLength ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(percent) + 1, text.end(),
                     isZoneCharacter)) {
        return false;
    }
    // inet_pton does not accept a zone, so only the part before '%' goes to it.
    return ::inet_pton(AF_INET6, text.substr(0, percent).c_str(), bytes) == 1;
}

}  // namespace

// Zeroing everything gives family 0, which reads as None, and sets the unused bytes that
// comparisons look at.
SocketAddress::SocketAddress() {
    std::memset(&storage_, 0, sizeof(storage_));
}

SocketAddress::SocketAddress(const sockaddr* address, size_t length) : SocketAddress() {
    // Checked before the copy, so an oversized length never reads from `address`: 128 passes, 129
    // throws.
    if (length > kMaxLength) {
        throw std::invalid_argument("Address length too long");
    }
    // With length 0 the pointer is not touched and the result equals an empty address.
    if (length > 0) {
        std::memcpy(&storage_, address, length);
    }
    length_ = static_cast<int>(length);
}

SocketAddress::SocketAddress(inet::AddressType family, const std::string& text, int port)
    : SocketAddress() {
    // Room for the larger family; IPv4 fills the first 4 bytes.
    unsigned char bytes[16];
    switch (family) {
        case inet::IPv4:
        case inet::IPv6:
            if (!parseAddress(family, text, bytes)) {
                throw std::invalid_argument("Invalid SocketAddress string");
            }
            *this = SocketAddress(family, bytes, family == inet::IPv4 ? 4 : 16, port);
            return;
        case inet::PointToPoint: {
            auto* raw = reinterpret_cast<sockaddr_in*>(&storage_);
            // The engine's own number is stored as it is, since the system has no such family.
            // `text` is ignored, and the port lands in bytes 2 and 3, the last of the four that
            // count.
            raw->sin_family = inet::PointToPoint;
            raw->sin_port = htons(static_cast<uint16_t>(port));
            length_ = kPointToPointLength;
            return;
        }
        default:
            throw std::invalid_argument("Invalid SocketAddress family");
    }
}

SocketAddress::SocketAddress(inet::AddressType family, const void* bytes, size_t size, int port)
    : SocketAddress() {
    if (family == inet::IPv4) {
        if (size != 4) {
            throw std::invalid_argument("IPv4 address is wrong size");
        }
        auto* raw = reinterpret_cast<sockaddr_in*>(&storage_);
        raw->sin_family = AF_INET;
        // The cast keeps the low 16 bits, so port 65543 is stored as 7; no range error is raised.
        raw->sin_port = htons(static_cast<uint16_t>(port));
        // The bytes are in network order already, so unlike the port they are copied without
        // conversion.
        std::memcpy(&raw->sin_addr, bytes, 4);
        length_ = sizeof(sockaddr_in);
    } else if (family == inet::IPv6) {
        if (size != 16) {
            throw std::invalid_argument("IPv6 address is wrong size");
        }
        auto* raw = reinterpret_cast<sockaddr_in6*>(&storage_);
        raw->sin6_family = AF_INET6;
        raw->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&raw->sin6_addr, bytes, 16);
        // Flow information and scope stay zero from the default constructor; a caller that needs a
        // scope sets it afterwards.
        length_ = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("Invalid SocketAddress family");
    }
}

SocketAddress::SocketAddress(inet::AddressType family, inet::SpecialAddress special, int port)
    : SocketAddress() {
    if (family != inet::IPv4 && family != inet::IPv6) {
        throw std::invalid_argument("Invalid SocketAddress family");
    }
    // Needed because the choices below treat whatever is not Any as Loopback.
    if (special != inet::Any && special != inet::Loopback) {
        throw std::invalid_argument("Invalid special address");
    }
    if (family == inet::IPv4) {
        const uint32_t value = htonl(special == inet::Any ? INADDR_ANY : INADDR_LOOPBACK);
        *this = SocketAddress(family, &value, 4, port);
    } else {
        const in6_addr& value = special == inet::Any ? in6addr_any : in6addr_loopback;
        *this = SocketAddress(family, &value, 16, port);
    }
}

SocketAddress::SocketAddress(const SocketAddress& other, int port) : SocketAddress() {
    const inet::AddressType family = other.addressType();
    if (family != inet::IPv4 && family != inet::IPv6) {
        throw std::invalid_argument("Invalid SocketAddress family");
    }
    *this = SocketAddress(family, other.addrData(), other.addrSize(), port);
    // Must follow the assignment above, which replaces the whole object and leaves the scope at 0.
    if (family == inet::IPv6) {
        reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_scope_id = other.scopeId();
    }
}

inet::AddressType SocketAddress::addressType() const {
    return static_cast<inet::AddressType>(netplatform::fromNativeFamily(family()));
}

int SocketAddress::port() const {
    switch (addressType()) {
        case inet::IPv4:
        case inet::IPv6:
        case inet::PointToPoint:
            // The port sits at offset 2 in the IPv4, IPv6 and point-to-point layouts, so one cast
            // serves all three.
            return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
        default:
            return 0;
    }
}

size_t SocketAddress::addrSize() const {
    switch (addressType()) {
        case inet::IPv4:
            return 4;
        case inet::IPv6:
            return 16;
        default:
            return 0;
    }
}

// Points into this object's storage, so it is valid only as long as the object. Null for families
// without address bytes.
const unsigned char* SocketAddress::addrData() const {
    switch (addressType()) {
        case inet::IPv4:
            return reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
        case inet::IPv6:
            return reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
        default:
            return nullptr;
    }
}

unsigned char* SocketAddress::addrData() {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is allowed because the object itself is not const here.
    return const_cast<unsigned char*>(std::as_const(*this).addrData());
}

const unsigned char* SocketAddress::addrDataEnd() const {
    const unsigned char* begin = addrData();
    // One past the last address byte, or null together with addrData(), so that the pair always
    // forms a range.
    return begin == nullptr ? nullptr : begin + addrSize();
}

uint32_t SocketAddress::scopeId() const {
    if (addressType() != inet::IPv6) {
        return 0;
    }
    return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
}

std::string SocketAddress::addressString() const {
    const inet::AddressType family = addressType();
    if (family != inet::IPv4 && family != inet::IPv6) {
        return {};
    }
    // Large enough for the longest IPv6 text, and so for IPv4 as well.
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(nativeFamilyOf(family), addrData(), text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

bool SocketAddress::isLoopback() const {
    switch (addressType()) {
        case inet::IPv4:
            return addrData()[0] == 127;
        case inet::IPv6:
            return std::memcmp(addrData(), &in6addr_loopback, 16) == 0;
        default:
            return false;
    }
}

bool SocketAddress::sameAddress(const SocketAddress& other) const {
    // Sizes are compared first, so IPv4 and IPv6 never match. Two addresses without bytes, such as
    // an empty and a point-to-point one, do match, and the zero test keeps null away from memcmp.
    return addrSize() == other.addrSize() &&
           (addrSize() == 0 || std::memcmp(addrData(), other.addrData(), addrSize()) == 0);
}

bool SocketAddress::isAddressString(inet::AddressType family, const std::string& text) {
    unsigned char bytes[16];
    return parseAddress(family, text, bytes);
}

size_t SocketAddress::usedLength() const {
    // setSize accepts any int, so the length is clamped to the storage: 200 gives 128 and -1 gives
    // 0.
    return static_cast<size_t>(std::clamp(length_, 0, static_cast<int>(kMaxLength)));
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    // Equal lengths are established first, so one usedLength() holds for both sides. Family, port,
    // flow information and scope all take part.
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, usedLength()) == 0;
}

bool SocketAddress::operator<(const SocketAddress& other) const {
    // Engine numbers decide the order between families: None 0, IPv4 2, IPv6 23, PointToPoint 255.
    const uint16_t left = addressType();
    const uint16_t right = other.addressType();
    if (left != right) {
        return left < right;
    }
    const auto* mine = reinterpret_cast<const unsigned char*>(&storage_);
    const auto* theirs = reinterpret_cast<const unsigned char*>(&other.storage_);
    switch (left) {
        case inet::IPv4: {
            // Address bytes, then port, both in network order.
            const int byAddress = std::memcmp(mine + 4, theirs + 4, 4);
            // In network order a byte comparison sorts ports as numbers: 255 is 00 ff and comes
            // before 256, which is 01 00.
            return byAddress != 0 ? byAddress < 0 : std::memcmp(mine + 2, theirs + 2, 2) < 0;
        }
        case inet::IPv6: {
            // Address, port, flow information, scope: each as it lies in memory.
            for (auto [offset, size] : {std::pair{8, 16}, {2, 2}, {4, 4}, {24, 4}}) {
                const int order = std::memcmp(mine + offset, theirs + offset, size);
                if (order != 0) {
                    return order < 0;
                }
            }
            return false;
        }
        case inet::PointToPoint:
            return std::memcmp(mine + 2, theirs + 2, 2) < 0;
        default: {
            // Unused bytes are zero, so comparing every byte after the family orders
            // raw addresses by their content; the lengths then keep the order in step
            // with equality.
            const int order = std::memcmp(mine + 2, theirs + 2, kMaxLength - 2);
            return order != 0 ? order < 0 : length_ < other.length_;
        }
    }
}

std::ostream& operator<<(std::ostream& out, const SocketAddress& address) {
    switch (address.addressType()) {
        case inet::None:
            out << "(invalid address)";
            break;
        case inet::IPv4:
            out << address.addressString();
            break;
        case inet::IPv6:
            // Brackets keep the colons of the address apart from the one before the port.
            out << '[' << address.addressString() << ']';
            break;
        case inet::PointToPoint:
            out << "pp";
            break;
        default:
            out << "unknown";
            break;
    }
    // An empty address has port 0 and so prints without a suffix.
    if (address.port() != 0) {
        out << ':' << address.port();
    }
    return out;
}

}  // namespace quorvel
