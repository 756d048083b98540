#include "p2p/stun/stun_message.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>

#include "p2p/stun/crc32.h"
#include "p2p/stun/hmac_sha1.h"

namespace quorvel::stun {

namespace {

constexpr size_t kLengthOffset = 2;
constexpr size_t kCookieOffset = 4;
constexpr size_t kTransactionIdOffset = 8;
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr uint8_t kFamilyIpv6 = 0x02;
constexpr size_t kMaxAddressBytes = 60;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* p, uint32_t value) {
    put16(p, static_cast<uint16_t>(value >> 16));
    put16(p + 2, static_cast<uint16_t>(value));
}

size_t padded(size_t length) {
    return (length + 3) & ~size_t{3};
}

uint16_t encodeType(MessageClass messageClass, uint16_t method) {
    const unsigned c = static_cast<unsigned>(messageClass);
    return static_cast<uint16_t>((method & 0x000F) | ((c & 1) << 4) | ((method & 0x0070) << 1) |
                                 ((c & 2) << 7) | ((method & 0x0F80) << 2));
}

// Every attribute from `position` to `end` must bring its header, value and padding.
bool attributesFit(const uint8_t* position, const uint8_t* end) {
    while (position != end) {
        if (static_cast<size_t>(end - position) < kAttributeHeaderSize) {
            return false;
        }
        const size_t length = padded(get16(position + 2));
        if (static_cast<size_t>(end - position) - kAttributeHeaderSize < length) {
            return false;
        }
        position += kAttributeHeaderSize + length;
    }
    return true;
}

// Where the first attribute of `type` starts in `message`, or nullptr.
const uint8_t* findAttributeHeader(const Message& message, uint16_t type) {
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (it->type == type) {
            return it.position();
        }
    }
    return nullptr;
}

}  // namespace

AttributeIterator::AttributeIterator(const uint8_t* position, const uint8_t* end)
    : position_(position), end_(end) {
    read();
}

AttributeIterator& AttributeIterator::operator++() {
    position_ += kAttributeHeaderSize + padded(current_.value.size());
    read();
    return *this;
}

void AttributeIterator::read() {
    const size_t left = static_cast<size_t>(end_ - position_);
    if (left < kAttributeHeaderSize || left - kAttributeHeaderSize < padded(get16(position_ + 2))) {
        position_ = end_;
        current_ = {};
        return;
    }
    current_.type = get16(position_);
    current_.value = {position_ + kAttributeHeaderSize, get16(position_ + 2)};
}

Message::Message(MessageClass messageClass, uint16_t method, const TransactionId& id)
    : bytes_(kHeaderSize, 0) {
    put16(bytes_.data(), encodeType(messageClass, method));
    put32(bytes_.data() + kCookieOffset, kMagicCookie);
    std::copy(id.data(), id.data() + id.size(), bytes_.begin() + kTransactionIdOffset);
}

Message::Message(const uint8_t* bytes, size_t size) : bytes_(bytes, bytes + size) {
    const bool headerFits = size >= kHeaderSize && (bytes[0] & 0xC0) == 0 &&
                            get16(bytes + kLengthOffset) <= size - kHeaderSize;
    if (!headerFits || !attributesFit(bytes + kHeaderSize, bytes + size)) {
        bytes_.clear();
    }
}

MessageClass Message::messageClass() const {
    if (!isValid()) {
        return MessageClass::Request;
    }
    const uint16_t type = get16(bytes_.data());
    return static_cast<MessageClass>(((type >> 7) & 2) | ((type >> 4) & 1));
}

uint16_t Message::method() const {
    if (!isValid()) {
        return 0;
    }
    const uint16_t type = get16(bytes_.data());
    return static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

TransactionId Message::transactionId() const {
    if (!isValid()) {
        return TransactionId();
    }
    return TransactionId(bytes_.data() + kTransactionIdOffset, TransactionId::kSize);
}

AttributeIterator Message::begin() const {
    if (!isValid()) {
        return end();
    }
    return AttributeIterator(bytes_.data() + kHeaderSize, bytes_.data() + bytes_.size());
}

AttributeIterator Message::end() const {
    const uint8_t* last = bytes_.data() + bytes_.size();
    return AttributeIterator(last, last);
}

std::optional<std::span<const uint8_t>> Message::findAttribute(uint16_t type) const {
    for (const Attribute& attribute : *this) {
        if (attribute.type == type) {
            return attribute.value;
        }
    }
    return std::nullopt;
}

void Message::ensureHeader() {
    if (bytes_.size() < kHeaderSize) {
        bytes_.assign(kHeaderSize, 0);
    }
}

void Message::setHeaderLength(size_t length) {
    put16(bytes_.data() + kLengthOffset, static_cast<uint16_t>(length));
}

void Message::addAttribute(uint16_t type, const uint8_t* value, size_t size) {
    ensureHeader();
    uint8_t header[kAttributeHeaderSize];
    put16(header, type);
    put16(header + 2, static_cast<uint16_t>(size));
    bytes_.insert(bytes_.end(), header, header + kAttributeHeaderSize);
    bytes_.insert(bytes_.end(), value, value + size);
    bytes_.resize(bytes_.size() + padded(size) - size, 0);
    setHeaderLength(bytes_.size() - kHeaderSize);
}

void Message::addAttribute(uint16_t type, std::string_view text) {
    addAttribute(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Message::addEmptyAttribute(uint16_t type) {
    addAttribute(type, nullptr, 0);
}

void Message::addIntegerAttribute(uint16_t type, size_t width, uint64_t value) {
    if (width > kMaxIntegerWidth) {
        throw std::logic_error("Integer length too big");
    }
    uint8_t bytes[kMaxIntegerWidth] = {};
    for (size_t i = 0; i < width && i < sizeof(value); ++i) {
        bytes[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    addAttribute(type, bytes, width);
}

void Message::addErrorCode(unsigned code, std::string_view reason) {
    const unsigned errorClass = code / 100;
    if (errorClass < 3 || errorClass > 6) {
        throw std::invalid_argument("Invalid error code");
    }
    const std::string_view stored = reason.substr(0, kMaxErrorReason);
    std::vector<uint8_t> value = {0, 0, static_cast<uint8_t>(errorClass),
                                  static_cast<uint8_t>(code % 100)};
    value.insert(value.end(), stored.begin(), stored.end());
    addAttribute(attr::kErrorCode, value.data(), value.size());
}

std::array<uint8_t, 16> Message::addressMask() const {
    std::array<uint8_t, 16> mask{};
    put32(mask.data(), kMagicCookie);
    const TransactionId id = transactionId();
    std::copy(id.data(), id.data() + id.size(), mask.begin() + 4);
    return mask;
}

void Message::addXorMappedAddress(const SocketAddress& address) {
    ensureHeader();
    const std::array<uint8_t, 16> mask = addressMask();
    const size_t addressSize = std::min(address.addrSize(), kMaxAddressBytes);
    std::vector<uint8_t> value(4 + addressSize, 0);
    value[1] = address.addressType() == inet::IPv4 ? kFamilyIpv4 : kFamilyIpv6;
    put16(value.data() + 2, static_cast<uint16_t>(address.port() ^ (kMagicCookie >> 16)));
    for (size_t i = 0; i < addressSize; ++i) {
        value[4 + i] = address.addrData()[i] ^ (i < mask.size() ? mask[i] : 0);
    }
    addAttribute(attr::kXorMappedAddress, value.data(), value.size());
}

void Message::addMessageIntegrity(std::string_view key) {
    ensureHeader();
    setHeaderLength(bytes_.size() - kHeaderSize + kAttributeHeaderSize + kIntegritySize);
    const auto digest = hmacSha1(bytes_.data(), bytes_.size(),
                                 reinterpret_cast<const uint8_t*>(key.data()), key.size());
    addAttribute(attr::kMessageIntegrity, digest.data(), digest.size());
}

void Message::addUsernameAndIntegrity(std::string_view username, std::string_view key) {
    addAttribute(attr::kUsername, username);
    addMessageIntegrity(key);
}

void Message::addFingerprint() {
    const uint8_t zero[kFingerprintSize] = {};
    addAttribute(attr::kFingerprint, zero, sizeof(zero));
    const size_t attributeStart = bytes_.size() - kAttributeHeaderSize - kFingerprintSize;
    put32(bytes_.data() + bytes_.size() - kFingerprintSize,
          crc32(bytes_.data(), attributeStart) ^ kFingerprintXor);
}

unsigned Message::errorCode() const {
    std::string reason;
    return errorCode(reason);
}

unsigned Message::errorCode(std::string& reason) const {
    const auto value = findAttribute(attr::kErrorCode);
    if (!value || value->size() < 4) {
        return 0;
    }
    reason.assign(value->begin() + 4, value->end());
    return (*value)[2] * 100u + (*value)[3];
}

SocketAddress Message::mappedAddress() const {
    bool masked = true;
    auto value = findAttribute(attr::kXorMappedAddress);
    if (!value) {
        masked = false;
        value = findAttribute(attr::kMappedAddress);
    }
    if (!value || value->size() < 4) {
        return SocketAddress();
    }
    const uint8_t family = (*value)[1];
    const size_t addressSize = value->size() - 4;
    if (!((family == kFamilyIpv4 && addressSize == 4) ||
          (family == kFamilyIpv6 && addressSize == 16))) {
        return SocketAddress();
    }
    const std::array<uint8_t, 16> mask = addressMask();
    uint8_t address[16];
    for (size_t i = 0; i < addressSize; ++i) {
        address[i] = (*value)[4 + i] ^ (masked ? mask[i] : 0);
    }
    const uint16_t port = get16(value->data() + 2) ^ (masked ? kMagicCookie >> 16 : 0);
    return SocketAddress(family == kFamilyIpv4 ? inet::IPv4 : inet::IPv6, address, addressSize,
                         port);
}

bool Message::checkMessageIntegrity(std::string_view key) const {
    const uint8_t* attribute = findAttributeHeader(*this, attr::kMessageIntegrity);
    if (attribute == nullptr || get16(attribute + 2) != kIntegritySize) {
        return false;
    }
    // The digest covers the bytes before the attribute, with a header length that
    // ends at it, so that attributes behind it (FINGERPRINT) are left out.
    const size_t offset = static_cast<size_t>(attribute - bytes_.data());
    std::vector<uint8_t> covered(bytes_.data(), attribute);
    put16(covered.data() + kLengthOffset,
          static_cast<uint16_t>(offset - kHeaderSize + kAttributeHeaderSize + kIntegritySize));
    const auto digest = hmacSha1(covered.data(), covered.size(),
                                 reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return CRYPTO_memcmp(digest.data(), attribute + kAttributeHeaderSize, kIntegritySize) == 0;
}

bool Message::checkUsernameAndIntegrity(std::string_view username, std::string_view key) const {
    const auto value = findAttribute(attr::kUsername);
    if (!value || value->size() != username.size() ||
        !std::equal(value->begin(), value->end(),
                    reinterpret_cast<const uint8_t*>(username.data()))) {
        return false;
    }
    return checkMessageIntegrity(key);
}

bool isStunMessage(const uint8_t* bytes, size_t size, bool requireFingerprint) {
    if (size < kHeaderSize || get32(bytes + kCookieOffset) != kMagicCookie ||
        get16(bytes + kLengthOffset) > size - kHeaderSize) {
        return false;
    }
    if (!requireFingerprint) {
        return true;
    }
    size_t position = kHeaderSize;
    while (size - position >= kAttributeHeaderSize) {
        const uint16_t type = get16(bytes + position);
        const size_t length = get16(bytes + position + 2);
        const size_t left = size - position - kAttributeHeaderSize;
        if (left < length) {
            return false;
        }
        if (type == attr::kFingerprint) {
            return length == kFingerprintSize && get32(bytes + position + kAttributeHeaderSize) ==
                                                     (crc32(bytes, position) ^ kFingerprintXor);
        }
        if (left < padded(length)) {
            return false;
        }
        position += kAttributeHeaderSize + padded(length);
    }
    return false;
}

}  // namespace quorvel::stun
