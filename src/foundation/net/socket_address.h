#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include <sys/socket.h>

namespace quorvel {

namespace inet {
// Address families as the engine numbers them; the system's own numbers appear only
// inside the stored address.
enum AddressType : uint16_t { None = 0, IPv4 = 2, IPv6 = 23, PointToPoint = 255 };
enum SpecialAddress { Any = 0, Loopback = 1 };
}  // namespace inet

// One socket address, held in the system's own sockaddr layout so that it goes to
// system calls as it is: IPv4 in 16 bytes, IPv6 in 28 (port, flow information,
// address, scope), and the engine's point-to-point family (a port naming a socket
// over a peer-to-peer link) in 4. Unused bytes are zero. A plain value: copy it
// freely, on any thread. Constructors throw std::invalid_argument on bad input.
class SocketAddress {
public:
    static constexpr size_t kMaxLength = 128;

    // Empty: not valid, family 0, length 0.
    SocketAddress();
    // A raw address as the system delivers it (getsockname, getaddrinfo, accept).
    SocketAddress(const sockaddr* address, size_t length);
    // Numeric text of family IPv4 or IPv6 ("192.168.1.10", "fe80::1", "fe80::1%eth0";
    // a zone in the text is not stored) with `port`; any text for PointToPoint.
    SocketAddress(inet::AddressType family, const std::string& text, int port);
    // Address bytes in network order: 4 for IPv4, 16 for IPv6.
    SocketAddress(inet::AddressType family, const void* bytes, size_t size, int port);
    SocketAddress(inet::AddressType family, inet::SpecialAddress special, int port);
    // The same IPv4 or IPv6 address (and IPv6 scope, so a link-local address stays
    // reachable) with another port; flow information is not carried over.
    SocketAddress(const SocketAddress& other, int port);

    inet::AddressType addressType() const;
    bool isValid() const { return family() != 0; }
    // Host order; 0 for an empty address.
    int port() const;
    size_t addrSize() const;
    const unsigned char* addrData() const;
    unsigned char* addrData();
    const unsigned char* addrDataEnd() const;
    // The address bytes as numeric text, without port, brackets or scope; empty
    // for other families.
    std::string addressString() const;
    bool isLoopback() const;
    // Same address bytes; ports, flow information and scope are ignored.
    bool sameAddress(const SocketAddress& other) const;
    // For code that fills the storage through addrData or a system call.
    void setSize(int length) { length_ = length; }
    uint32_t scopeId() const;

    static bool isAddressString(inet::AddressType family, const std::string& text);

    // The stored bytes for system calls.
    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* sockAddr() { return reinterpret_cast<sockaddr*>(&storage_); }
    int length() const { return length_; }

    bool operator==(const SocketAddress& other) const;
    bool operator<(const SocketAddress& other) const;

private:
    uint16_t family() const { return storage_.ss_family; }
    size_t usedLength() const;

    sockaddr_storage storage_;
    int length_ = 0;
};

// "(invalid address)", "10.0.0.5:554", "[::1]:80", "pp:8887"; no ":port" for port 0.
std::ostream& operator<<(std::ostream& out, const SocketAddress& address);

}  // namespace quorvel
