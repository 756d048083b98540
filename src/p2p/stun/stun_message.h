#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/socket_address.h"
#include "p2p/stun/stun_attributes.h"
#include "p2p/stun/transaction_id.h"

namespace quorvel::stun {

// One attribute as it stands in a message: its type and its value bytes without
// padding, pointing into the message.
struct Attribute {
    uint16_t type = 0;
    std::span<const uint8_t> value;
};

// Walks the attributes of a message from the end of the header to the end of its
// bytes; it stops at the first attribute whose value and padding do not fit.
class AttributeIterator {
public:
    AttributeIterator() = default;
    AttributeIterator(const uint8_t* position, const uint8_t* end);

    const Attribute& operator*() const { return current_; }
    const Attribute* operator->() const { return &current_; }
    AttributeIterator& operator++();
    bool operator==(const AttributeIterator& other) const { return position_ == other.position_; }
    // Where the current attribute's header starts.
    const uint8_t* position() const { return position_; }

private:
    void read();

    const uint8_t* position_ = nullptr;
    const uint8_t* end_ = nullptr;
    Attribute current_;
};

// One STUN message (RFC 5389) in one contiguous buffer: built by appending
// attributes in wire order, or copied from a received datagram, validated once and
// then read in place. A message of fewer than 20 bytes is invalid: it reads as
// class 0, method 0, an all-zero transaction ID and no attributes. Holds no other
// state; any thread, one at a time.
class Message {
public:
    static constexpr size_t kMaxErrorReason = 60;
    static constexpr size_t kMaxIntegerWidth = 16;

    Message() = default;
    // A header with length 0, the magic cookie and `id`.
    Message(MessageClass messageClass, uint16_t method, const TransactionId& id);
    // A copy of a received datagram; empty when its header or an attribute does not
    // fit in the bytes that arrived. The magic cookie is not tested here:
    // isStunMessage does that before.
    Message(const uint8_t* bytes, size_t size);

    bool isValid() const { return bytes_.size() >= kHeaderSize; }
    MessageClass messageClass() const;
    uint16_t method() const;
    TransactionId transactionId() const;
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

    AttributeIterator begin() const;
    AttributeIterator end() const;
    // The value of the first attribute of `type`.
    std::optional<std::span<const uint8_t>> findAttribute(uint16_t type) const;
    bool hasAttribute(uint16_t type) const { return findAttribute(type).has_value(); }

    // Writers: each appends one attribute and rewrites the header length.
    void addAttribute(uint16_t type, const uint8_t* value, size_t size);
    void addAttribute(uint16_t type, std::string_view text);
    void addEmptyAttribute(uint16_t type);
    // The low-order bytes of `value`, big-endian, in `width` bytes (zero-filled on
    // the left beyond eight). Throws std::logic_error "Integer length too big" for a
    // width above 16.
    void addIntegerAttribute(uint16_t type, size_t width, uint64_t value);
    // Throws std::invalid_argument "Invalid error code" unless code / 100 is 3 to 6;
    // the reason is cut to 60 bytes.
    void addErrorCode(unsigned code, std::string_view reason);
    // Keyed with the transaction ID already in the header.
    void addXorMappedAddress(const SocketAddress& address);
    // Short-term credentials: the key is the password's bytes as they are.
    void addMessageIntegrity(std::string_view key);
    void addUsernameAndIntegrity(std::string_view username, std::string_view key);
    // Must be the last writer called.
    void addFingerprint();

    // class * 100 + number, 0 when absent or shorter than 4 bytes.
    unsigned errorCode() const;
    unsigned errorCode(std::string& reason) const;
    // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS, else an empty address.
    SocketAddress mappedAddress() const;
    bool checkMessageIntegrity(std::string_view key) const;
    bool checkUsernameAndIntegrity(std::string_view username, std::string_view key) const;

private:
    void ensureHeader();
    void setHeaderLength(size_t length);
    // The key that XOR-MAPPED-ADDRESS values are masked with: cookie, then ID.
    std::array<uint8_t, 16> addressMask() const;

    std::vector<uint8_t> bytes_;
};

// Whether a datagram is STUN rather than application data on the same socket: the
// header fits and carries the magic cookie and, when `requireFingerprint`, the first
// FINGERPRINT attribute is well formed and matches the bytes before it.
bool isStunMessage(const uint8_t* bytes, size_t size, bool requireFingerprint);

}  // namespace quorvel::stun
