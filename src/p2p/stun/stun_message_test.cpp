/*
 * Checks the STUN message codec against bytes it did not produce and against bytes it wrote
 * itself. The RFC 5769 samples run through a parameterized fixture that parses each datagram,
 * verifies its integrity and fingerprint, and then repeats the checks with one byte flipped. The
 * other tests build messages with the writers and inspect the raw bytes or parse them back, or
 * feed damaged datagrams to the reading constructor. The last tests pin the building blocks
 * underneath: transaction ID size, HMAC-SHA1 and CRC-32. Tests share no state; each builds its own
 * messages from the helpers at the top.
 */
#include "p2p/stun/stun_message.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/md5.h"
#include "p2p/stun/crc32.h"
#include "p2p/stun/hmac_sha1.h"
#include "tests/support/hex_bytes.h"

namespace quorvel::stun {
namespace {

using testing::bytesFromHex;

// Copies by range because an attribute value is a view into the message with no terminating zero.
std::string textOf(std::span<const uint8_t> value) {
    return std::string(value.begin(), value.end());
}

// The ID carried by the first three RFC samples, so a message built with it can be compared with
// the parsed request.
TransactionId sampleId() {
    const auto bytes = bytesFromHex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");
    return TransactionId(bytes.data(), bytes.size());
}

// The long-term key of RFC 5769 section 2.4: MD5(username ":" realm ":" password)
// with the password after SASLprep; the codec takes key bytes as they are.
std::string longTermKey() {
    const std::string input =
        "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9"
        ":example.org:TheMatrIX";
    Md5 md5;
    md5.update(input.data(), input.data() + input.size());
    md5.finalize();
    // The digest is 16 raw bytes that could include a zero, so the string is built from a range
    // rather than from a C string.
    return std::string(md5.digestBegin(), md5.digestEnd());
}

// `key` owns its bytes because the long-term key is computed at run time; the other strings point
// at literals. The mapped port is not a field: samples that have an address all use 32853.
struct SampleCase {
    const char* name;
    const char* hex;
    MessageClass messageClass;
    std::string key;
    const char* username;  // nullptr: no USERNAME expected
    bool fingerprint;
    const char* mappedAddress;  // nullptr: none
    inet::AddressType family;
};

// RFC 5769: the request, the IPv4 and IPv6 responses (short-term credentials) and
// the request with long-term credentials.
std::vector<SampleCase> sampleCases() {
    // The USERNAME padding in the first sample is three spaces (20 20 20), not zeros. The HMAC
    // covers padding as it was sent, so a reader that normalised it would fail this sample. When
    // editing a sample, keep the header length equal to the bytes after the header: 0x58 is 88,
    // the sum of 20 + 8 + 12 + 16 + 24 + 8 for the six attributes of the request.
    return {
        {"Request",
         "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
         "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
         "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
         "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
         "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
         "80 28 00 04 e5 7a 3b cf",
         MessageClass::Request, "VOkJxbRl1RmTxUk/WvJxBt", "evtj:h6vY", true, nullptr, inet::None},
        {"Ipv4Response",
         "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
         "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
         "00 20 00 08 00 01 a1 47 e1 12 a6 43"
         "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
         "80 28 00 04 c0 7d 4c 96",
         MessageClass::SuccessResponse, "VOkJxbRl1RmTxUk/WvJxBt", nullptr, true, "192.0.2.1",
         inet::IPv4},
        {"Ipv6Response",
         "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
         "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
         "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
         "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
         "80 28 00 04 c8 fb 0b 4c",
         MessageClass::SuccessResponse, "VOkJxbRl1RmTxUk/WvJxBt", nullptr, true,
         "2001:db8:1234:5678:11:2233:4455:6677", inet::IPv6},
        {"LongTermRequest",
         "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
         "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
         "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46"
         "53 54 76 79 36 34 73 41"
         "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
         "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66",
         MessageClass::Request, longTermKey(),
         "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9", false, nullptr,
         inet::None},
    };
}

class SampleMessage : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleMessage, ReadsAndVerifiesTheRfc5769Sample) {
    const SampleCase& sample = GetParam();
    const auto bytes = bytesFromHex(sample.hex);

    ASSERT_TRUE(isStunMessage(bytes.data(), bytes.size(), false));
    // The long-term sample carries no FINGERPRINT, so it counts as STUN only while the fingerprint
    // is not required.
    EXPECT_EQ(isStunMessage(bytes.data(), bytes.size(), true), sample.fingerprint);
    const Message message(bytes.data(), bytes.size());
    ASSERT_TRUE(message.isValid());
    EXPECT_EQ(message.size(), bytes.size());
    EXPECT_EQ(message.messageClass(), sample.messageClass);
    EXPECT_EQ(message.method(), kMethodBinding);
    EXPECT_TRUE(message.checkMessageIntegrity(sample.key));
    EXPECT_FALSE(message.checkMessageIntegrity(sample.key + "x"));
    if (sample.username != nullptr) {
        EXPECT_TRUE(message.checkUsernameAndIntegrity(sample.username, sample.key));
        // The key is right here and only the name differs, which shows that the username is
        // compared in addition to the HMAC.
        EXPECT_FALSE(
            message.checkUsernameAndIntegrity(std::string(sample.username) + "x", sample.key));
    }
    const SocketAddress mapped = message.mappedAddress();
    if (sample.mappedAddress == nullptr) {
        EXPECT_FALSE(mapped.isValid());
    } else {
        // The port is sent XORed with the top half of the cookie: 0xA147 ^ 0x2112 = 0x8055 =
        // 32853. The IPv4 address works the same way with the whole cookie: e1 12 a6 43 becomes c0
        // 00 02 01.
        EXPECT_EQ(mapped, SocketAddress(sample.family, sample.mappedAddress, 32853));
    }
}

TEST_P(SampleMessage, FlippedByteFailsIntegrityAndFingerprint) {
    auto bytes = bytesFromHex(GetParam().hex);
    // Offset 25 is the second value byte of the first attribute, past the 20-byte header and the
    // 4-byte attribute header. Types and lengths stay intact, so the message still parses and only
    // the checksums can notice the change.
    bytes[kHeaderSize + 5] ^= 0x01;
    const Message message(bytes.data(), bytes.size());
    ASSERT_TRUE(message.isValid());
    EXPECT_FALSE(message.checkMessageIntegrity(GetParam().key));
    // For the long-term sample this is false simply because it has no fingerprint to match.
    EXPECT_FALSE(isStunMessage(bytes.data(), bytes.size(), true));
}

// The suffix comes from `name`, which must be unique and made of letters, digits or underscores
// for GoogleTest to accept it.
INSTANTIATE_TEST_SUITE_P(Rfc5769, SampleMessage, ::testing::ValuesIn(sampleCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(StunMessage, SampleRequestIdAndAttributesReadInOrder) {
    const auto bytes = bytesFromHex(sampleCases()[0].hex);
    const Message message(bytes.data(), bytes.size());
    EXPECT_EQ(message.transactionId(), sampleId());
    std::vector<uint16_t> types;
    // The reference points at the iterator's own current attribute, which changes as the loop
    // advances, so the type is copied out.
    for (const Attribute& attribute : message) {
        types.push_back(attribute.type);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{attr::kSoftware, attr::kPriority, attr::kIceControlled,
                                            attr::kUsername, attr::kMessageIntegrity,
                                            attr::kFingerprint}));
    EXPECT_EQ(textOf(*message.findAttribute(attr::kSoftware)), "STUN test client");
    EXPECT_EQ(textOf(*message.findAttribute(attr::kUsername)), "evtj:h6vY");
    EXPECT_FALSE(message.hasAttribute(attr::kUseCandidate));
}

// The two class bits sit at bits 4 and 8 of the type, with the twelve method bits packed around
// them. An error response has both set, so method 1 gives 0x0110 | 0x0001 = 0x0111, and method
// 0x0FFF fills all fourteen bits as 0x3FFF.
TEST(StunMessage, TypeBytesInterleaveClassAndMethod) {
    const struct {
        MessageClass messageClass;
        uint16_t method;
        uint8_t first, second;
    } cases[] = {
        {MessageClass::Request, 1, 0x00, 0x01},
        {MessageClass::SuccessResponse, 1, 0x01, 0x01},
        {MessageClass::ErrorResponse, 1, 0x01, 0x11},
        {MessageClass::Indication, 1, 0x00, 0x11},
        {MessageClass::ErrorResponse, 0x0FFF, 0x3F, 0xFF},
    };
    for (const auto& c : cases) {
        const Message message(c.messageClass, c.method, sampleId());
        ASSERT_EQ(message.size(), kHeaderSize);
        EXPECT_EQ(message.data()[0], c.first);
        EXPECT_EQ(message.data()[1], c.second);
        const Message read(message.data(), message.size());
        EXPECT_EQ(read.messageClass(), c.messageClass);
        EXPECT_EQ(read.method(), c.method);
        EXPECT_EQ(read.transactionId(), sampleId());
    }
}

TEST(StunMessage, AttributeValueIsPaddedWithZerosAndKeepsItsLength) {
    Message message(MessageClass::Request, kMethodBinding, sampleId());
    message.addAttribute(0x7777, "abcde");
    // Five value bytes are padded to eight, after four bytes of attribute header.
    ASSERT_EQ(message.size(), kHeaderSize + 4 + 8);
    EXPECT_EQ(message.data()[3], 12);  // header length counts the padding
    const uint8_t* attribute = message.data() + kHeaderSize;
    // The attribute's own length leaves the padding out, unlike the header length, so the reader
    // can return exactly "abcde".
    EXPECT_EQ(attribute[3], 5);
    EXPECT_EQ(attribute[9], 0);
    EXPECT_EQ(attribute[10], 0);
    EXPECT_EQ(attribute[11], 0);
    EXPECT_EQ(textOf(*message.findAttribute(0x7777)), "abcde");
}

TEST(StunMessage, IntegerAttributesAreBigEndianInTheirWidth) {
    Message message(MessageClass::Request, kMethodBinding, sampleId());
    message.addIntegerAttribute(attr::kPriority, 4, 0x6E0001FFu);
    message.addIntegerAttribute(attr::kIceControlling, 8, 0x932FF9B151263B36ull);
    // Twelve bytes is wider than the uint64_t argument, so the first four bytes have no source
    // bits and must be filled with zeros.
    message.addIntegerAttribute(0x7000, 12, 0x0102);
    // The two lookups return views of the same buffer, so their begin and end form one range. Such
    // views must not be kept across another writer call, which may reallocate the buffer.
    EXPECT_EQ(std::vector<uint8_t>(message.findAttribute(attr::kPriority)->begin(),
                                   message.findAttribute(attr::kPriority)->end()),
              bytesFromHex("6e 00 01 ff"));
    const auto tieBreaker = *message.findAttribute(attr::kIceControlling);
    EXPECT_EQ(std::vector<uint8_t>(tieBreaker.begin(), tieBreaker.end()),
              bytesFromHex("93 2f f9 b1 51 26 3b 36"));
    const auto wide = *message.findAttribute(0x7000);
    EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.end()),
              bytesFromHex("00 00 00 00 00 00 00 00 00 00 01 02"));
    EXPECT_THROW(message.addIntegerAttribute(0x7001, 17, 1), std::logic_error);
}

TEST(StunMessage, IntegrityAndFingerprintOfABuiltCheckVerify) {
    Message message(MessageClass::Request, kMethodBinding, sampleId());
    message.addIntegerAttribute(attr::kPriority, 4, 1853824767);
    message.addEmptyAttribute(attr::kUseCandidate);
    // Comes after the other attributes because the HMAC covers only what precedes it.
    message.addUsernameAndIntegrity("remote:local", "password");
    // The attributes take 8 + 4 + 16 + 24 = 52 bytes, and the whole message 72.
    EXPECT_EQ(message.data()[2] * 256u + message.data()[3], message.size() - kHeaderSize);
    EXPECT_TRUE(message.checkUsernameAndIntegrity("remote:local", "password"));
    message.addFingerprint();
    // The fingerprint raises the header length from 52 to 60, but the HMAC was computed with the
    // length ending at MESSAGE-INTEGRITY. The check has to use that earlier length to pass both
    // before and after this step.
    EXPECT_TRUE(message.checkUsernameAndIntegrity("remote:local", "password"));
    EXPECT_FALSE(message.checkUsernameAndIntegrity("remote:local", "passwore"));
    // A shortened name must fail too, so a prefix match is not enough.
    EXPECT_FALSE(message.checkUsernameAndIntegrity("remote:loca", "password"));
    EXPECT_TRUE(isStunMessage(message.data(), message.size(), true));

    const Message received(message.data(), message.size());
    EXPECT_TRUE(received.checkUsernameAndIntegrity("remote:local", "password"));
    EXPECT_TRUE(received.hasAttribute(attr::kUseCandidate));
}

// A round trip alone would pass with any mask that writer and reader share. The RFC samples pin
// the reader's mask, and together they pin the writer's. IPv6 matters here because its mask also
// uses the transaction ID.
TEST(StunMessage, XorMappedAddressRoundTripsBothFamilies) {
    for (const SocketAddress& address : {SocketAddress(inet::IPv4, "10.1.2.3", 54321),
                                         SocketAddress(inet::IPv6, "fe80::1:2:3", 3478)}) {
        Message message(MessageClass::SuccessResponse, kMethodBinding, sampleId());
        message.addXorMappedAddress(address);
        const Message read(message.data(), message.size());
        EXPECT_EQ(read.mappedAddress(), address);
    }
}

TEST(StunMessage, MappedAddressPrefersTheXorForm) {
    Message message(MessageClass::SuccessResponse, kMethodBinding, sampleId());
    const auto plain = bytesFromHex("00 01 00 50 0a 00 00 01");  // 10.0.0.1:80
    message.addAttribute(attr::kMappedAddress, plain.data(), plain.size());
    EXPECT_EQ(message.mappedAddress(), SocketAddress(inet::IPv4, "10.0.0.1", 80));
    // The XOR form is appended second and still wins, so the choice goes by type and not by wire
    // order.
    message.addXorMappedAddress(SocketAddress(inet::IPv4, "192.0.2.7", 1000));
    EXPECT_EQ(message.mappedAddress(), SocketAddress(inet::IPv4, "192.0.2.7", 1000));
}

TEST(StunMessage, MappedAddressOfTheWrongSizeOrFamilyIsEmpty) {
    const char* values[] = {
        "00 01 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9",  // family 1, 16 bytes
        "00 02 a1 47 e1 12 a6 43",                                      // family 2, 4 bytes
        "00 03 a1 47 e1 12 a6 43",                                      // unknown family
        "00 01 a1",                                                     // too short
    };
    for (const char* hex : values) {
        Message message(MessageClass::SuccessResponse, kMethodBinding, sampleId());
        const auto value = bytesFromHex(hex);
        // The writer stores the value unchecked, so the message stays well formed and it is
        // `mappedAddress` that has to reject the content.
        message.addAttribute(attr::kXorMappedAddress, value.data(), value.size());
        EXPECT_FALSE(message.mappedAddress().isValid()) << hex;
    }
}

TEST(StunMessage, ErrorCodeIsCheckedCutAndRead) {
    Message message(MessageClass::ErrorResponse, kMethodBinding, sampleId());
    // 700 / 100 is 7 and 299 / 100 is 2, the nearest classes outside 3 to 6.
    EXPECT_THROW(message.addErrorCode(700, "x"), std::invalid_argument);
    EXPECT_THROW(message.addErrorCode(299, "x"), std::invalid_argument);
    // The refused calls left no attribute behind.
    EXPECT_EQ(message.errorCode(), 0u);
    message.addErrorCode(487, std::string(80, 'r'));
    std::string reason;
    EXPECT_EQ(message.errorCode(reason), 487u);
    EXPECT_EQ(reason, std::string(60, 'r'));
    // Four bytes hold the class and number (4 and 87), followed by the 60 bytes left of the
    // reason.
    EXPECT_EQ(message.findAttribute(attr::kErrorCode)->size(), 64u);
}

TEST(StunMessage, ShortErrorCodeReadsAsZero) {
    Message message(MessageClass::ErrorResponse, kMethodBinding, sampleId());
    // On the wire a zero padding byte follows. If it were taken for part of the value, this would
    // read as 4 * 100 + 0 = 400.
    const uint8_t value[] = {0, 0, 4};
    message.addAttribute(attr::kErrorCode, value, sizeof(value));
    EXPECT_EQ(message.errorCode(), 0u);
}

TEST(StunMessage, MalformedDatagramsGiveAnEmptyMessage) {
    const auto good = bytesFromHex(
        "00 01 00 08 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 00 06 00 03 61 62 63 00");
    ASSERT_TRUE(Message(good.data(), good.size()).isValid());

    auto topBit = good;
    // The top two bits of a STUN type must be zero.
    topBit[0] = 0x40;
    auto longHeader = good;
    // Announces 12 bytes of attributes where 8 arrived.
    longHeader[3] = 0x0C;
    const std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(good.begin(), good.begin() + 19), topBit, longHeader,
        std::vector<uint8_t>(good.begin(), good.end() - 1),  // last attribute lacks padding
        std::vector<uint8_t>(good.begin(), good.end() - 6),  // attribute header cut short
    };
    for (const auto& bytes : bad) {
        // A rejected datagram keeps none of its bytes, so each reader below must cope with an
        // empty buffer.
        const Message message(bytes.data(), bytes.size());
        EXPECT_FALSE(message.isValid());
        EXPECT_EQ(message.size(), 0u);
        EXPECT_EQ(message.method(), 0);
        EXPECT_EQ(message.transactionId(), TransactionId());
        EXPECT_EQ(message.begin(), message.end());
        EXPECT_FALSE(message.checkMessageIntegrity("k"));
        EXPECT_FALSE(message.mappedAddress().isValid());
    }
}

TEST(StunMessage, FingerprintTestFollowsTheFirstFingerprintOnly) {
    Message message(MessageClass::Request, kMethodBinding, sampleId());
    message.addAttribute(attr::kSoftware, kSoftwareName);
    message.addFingerprint();
    // The header length still ends at the fingerprint, so its checksum holds.
    const uint8_t lengthAtFingerprint = message.data()[3];
    message.addAttribute(0x7000, "after");
    std::vector<uint8_t> trailing(message.data(), message.data() + message.size());
    // The checksum covers the header, so the length must be as it was when the fingerprint was
    // written. Only the low byte is put back, which works as long as the 12 bytes appended did not
    // carry into the high byte.
    trailing[3] = lengthAtFingerprint;
    EXPECT_TRUE(isStunMessage(trailing.data(), trailing.size(), true));

    Message noFingerprint(MessageClass::Request, kMethodBinding, sampleId());
    noFingerprint.addAttribute(attr::kSoftware, kSoftwareName);
    EXPECT_FALSE(isStunMessage(noFingerprint.data(), noFingerprint.size(), true));
    EXPECT_TRUE(isStunMessage(noFingerprint.data(), noFingerprint.size(), false));

    Message longFingerprint(MessageClass::Request, kMethodBinding, sampleId());
    const uint8_t eight[8] = {};
    // A FINGERPRINT value is four bytes, so eight is malformed whatever it holds.
    longFingerprint.addAttribute(attr::kFingerprint, eight, sizeof(eight));
    EXPECT_FALSE(isStunMessage(longFingerprint.data(), longFingerprint.size(), true));

    auto noCookie = trailing;
    // Breaks the first cookie byte, which is tested even when no fingerprint is required.
    noCookie[4] = 0;
    EXPECT_FALSE(isStunMessage(noCookie.data(), noCookie.size(), false));
    EXPECT_FALSE(isStunMessage(message.data(), 19, false));
}

TEST(StunMessage, WrongSizedTransactionIdIsRefused) {
    // Thirteen bytes, so that both sizes around the valid 12 describe readable memory.
    const uint8_t bytes[13] = {};
    EXPECT_THROW(TransactionId(bytes, 11), std::logic_error);
    EXPECT_THROW(TransactionId(bytes, 13), std::logic_error);
}

TEST(StunMessage, HmacMatchesRfc2202AndRefusesLongKeys) {
    const std::string data = "what do ya want for nothing?";
    const std::string key = "Jefe";
    const auto digest = hmacSha1(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                 reinterpret_cast<const uint8_t*>(key.data()), key.size());
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()),
              bytesFromHex("ef fc df 6a e5 eb 2f a2 d2 74 16 d5 f1 84 df 9c 25 9a 7c 79"));
    // One byte over SHA-1's 64-byte block. Standard HMAC would hash such a key first; `hmacSha1`
    // throws instead.
    const std::vector<uint8_t> longKey(65, 0xAA);
    EXPECT_THROW(hmacSha1(nullptr, 0, longKey.data(), longKey.size()), std::logic_error);
}

TEST(StunMessage, Crc32IsTheIeeeChecksum) {
    const std::string text = "123456789";
    // This is the standard check value of CRC-32 for these nine digits, so `crc32` returns the
    // plain checksum, without the XOR that STUN applies for FINGERPRINT.
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
}

}  // namespace
}  // namespace quorvel::stun
