/*
 * Checks the Sha1 and Md5 classes and the hex helpers that print their results. Expected digests
 * come from fixed vectors and from the sha1sum and md5sum tools, and hexOf drives either class
 * through update, finalize and toHex. The remaining tests pin down where the two classes differ
 * once finalized, and that copies do not share state.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/base/hex.h"
#include "foundation/base/md5.h"
#include "foundation/base/sha1.h"

namespace quorvel {
namespace {

// Hashes `input` in steps of size / pieces, at least one byte, so the number of updates can exceed
// `pieces`: 80 bytes in 7 pieces give seven steps of 11 and one of 3. Empty input skips update
// altogether and is only finalized.
template <typename Digest>
std::string hexOf(const std::string& input, size_t pieces = 1) {
    Digest digest;
    const size_t step = std::max<size_t>(1, input.size() / pieces);
    for (size_t at = 0; at < input.size(); at += step) {
        const size_t n = std::min(step, input.size() - at);
        digest.update(input.data() + at, input.data() + at + n);
    }
    digest.finalize();
    return toHex(digest.digestBegin(), digest.digestEnd());
}

struct Vector {
    std::string input;
    const char* sha1;
    const char* md5;
};

TEST(Digests, StandardTestVectors) {
    const Vector vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    // Feeding the input in pieces as well makes the digests buffer partial blocks between updates,
    // which one large update may not exercise.
    for (const auto& v : vectors) {
        EXPECT_EQ(hexOf<Sha1>(v.input), v.sha1) << v.input.size();
        EXPECT_EQ(hexOf<Md5>(v.input), v.md5) << v.input.size();
        EXPECT_EQ(hexOf<Sha1>(v.input, 7), v.sha1) << "in pieces";
        EXPECT_EQ(hexOf<Md5>(v.input, 7), v.md5) << "in pieces";
    }
}

std::string referenceDigest(const char* tool, const std::string& input) {
    const std::string path = ::testing::TempDir() + "/digest_input";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(path, std::ios::binary) << input;
    const std::string command = std::string(tool) + " " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty string matches no digest, so the comparison in the calling test fails.
        return "";
    }
    char out[128] = {};
    const size_t n = fread(out, 1, sizeof out - 1, pipe);
    pclose(pipe);
    const std::string text(out, n);
    // The tools print the digest, then spaces and the path; the cut keeps the digest alone.
    return text.substr(0, text.find(' '));
}

TEST(Digests, MatchCoreutilsAtThePaddingBoundaries) {
    // Both hashes work on 64-byte blocks and append one marker byte and an 8-byte length. 55 bytes
    // are thus the most that fit in one block (55 + 9 = 64), and 56 need a second; 119 and 120 are
    // the same edge one block later.
    for (size_t length : {54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string input;
        for (size_t i = 0; i < length; ++i) {
            // Gives printable characters from '!' to 'z'. The pattern repeats after 90 bytes, not
            // 64, so successive blocks differ.
            input.push_back(static_cast<char>('!' + (i * 7) % 90));
        }
        EXPECT_EQ(hexOf<Sha1>(input), referenceDigest("sha1sum", input)) << length;
        EXPECT_EQ(hexOf<Md5>(input), referenceDigest("md5sum", input)) << length;
    }
}

TEST(Digests, FinalizeRulesAndTextOutput) {
    Sha1 sha;
    EXPECT_EQ(sha.digestSize(), 0u);
    sha.finalize();
    const std::string once = toHex(sha.digestBegin(), sha.digestEnd());
    // Sha1 accepts a second finalize and keeps its digest, whereas Md5 throws below.
    sha.finalize();
    EXPECT_EQ(toHex(sha.digestBegin(), sha.digestEnd()), once);
    EXPECT_EQ(sha.digestSize(), 20u);
    const char byte = 'x';
    try {
        sha.update(&byte, &byte + 1);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Can't add new data to finalized hash");
    }
    // The rejected update must leave the finished digest as it was.
    EXPECT_EQ(toHex(sha.digestBegin(), sha.digestEnd()), once);

    Md5 md5;
    std::ostringstream before;
    before << md5;
    EXPECT_EQ(before.str(), "(undefined)");
    md5.finalize();
    std::ostringstream after;
    after << md5;
    EXPECT_EQ(after.str(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_THROW(md5.finalize(), std::logic_error);
    EXPECT_EQ(toHex(md5.digestBegin(), md5.digestEnd()), "d41d8cd98f00b204e9800998ecf8427e");
    try {
        md5.update(&byte, &byte + 1);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MD5 hash already finalized");
    }
    EXPECT_EQ(md5.digestSize(), 16u);
    EXPECT_EQ(toHex(md5.digestBegin(), md5.digestEnd()), "d41d8cd98f00b204e9800998ecf8427e");
}

// A copy carries the running state: both continue from the common prefix alone.
TEST(Digests, CopiesContinueIndependently) {
    const std::string prefix = "The quick brown fox ";
    Sha1 sha;
    Md5 md5;
    sha.update(prefix.data(), prefix.data() + prefix.size());
    md5.update(prefix.data(), prefix.data() + prefix.size());
    // Copied before the tail is added, and finalized after the originals, so any shared state
    // would show in the copies' sums.
    Sha1 shaCopy = sha;
    Md5 md5Copy = md5;
    const std::string tail = "jumps over the lazy dog";
    sha.update(tail.data(), tail.data() + tail.size());
    md5.update(tail.data(), tail.data() + tail.size());
    sha.finalize();
    md5.finalize();
    shaCopy.finalize();
    md5Copy.finalize();
    EXPECT_EQ(toHex(sha.digestBegin(), sha.digestEnd()), hexOf<Sha1>(prefix + tail));
    EXPECT_EQ(toHex(md5.digestBegin(), md5.digestEnd()), hexOf<Md5>(prefix + tail));
    EXPECT_EQ(toHex(shaCopy.digestBegin(), shaCopy.digestEnd()), hexOf<Sha1>(prefix));
    EXPECT_EQ(toHex(md5Copy.digestBegin(), md5Copy.digestEnd()), hexOf<Md5>(prefix));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept.
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(toHex(bytes, bytes + 4), "000fa0ff");
    std::string out = "x=";
    appendHex(out, bytes, bytes + 2);
    EXPECT_EQ(out, "x=000f");
    // Room for exactly four digits and no terminator, hence the explicit length when the string is
    // built.
    char buffer[4];
    writeHex(buffer, bytes + 2, bytes + 4);
    EXPECT_EQ(std::string(buffer, 4), "a0ff");
}

}  // namespace
}  // namespace quorvel
