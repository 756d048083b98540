#include "httpserver/server/request_head_scanner.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Result = RequestHeadScanner::Result;

// Each head scanned whole and in two calls split at every byte: the result, the
// head's length and the reason must not depend on how the bytes arrived.
TEST(RequestHeadScannerTest, FindsTheSameEndHoweverTheBytesArrive) {
    struct Case {
        std::string bytes;
        Result result;
        uint64_t length;
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const Case cases[] = {
        {head + "GET /next HTTP/1.1\r\n\r\n", Result::Complete, head.size()},
        {"GET / HTTP/1.1\r\n\r\n", Result::Complete, 18},
        {"GET / HTTP/1.1\r\nHost: a\r\n", Result::NeedMore, 0},
        {"GET / HTTP/1.1\r\nHost: a\r", Result::NeedMore, 0},
        {"GET / HTTP/1.1\r\nX: a\r\n Y: b\r\n\r\n", Result::Malformed, 0},
        {"GET / HTTP/1.1\r\nX: a\r\n\tY: b\r\n\r\n", Result::Malformed, 0},
        {"GET / HTTP/1.1\nHost: a\n\n", Result::Malformed, 0},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", Result::Malformed, 0},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Result::Malformed, 0},
        {"\r\nGET / HTTP/1.1\r\n\r\n", Result::Malformed, 0},
        // Blanks inside a line, and a request line that starts with one, are the
        // field parser's to judge.
        {"GET / HTTP/1.1\r\nX: a \t b\r\n\r\n", Result::Complete, 28},
        {" GET / HTTP/1.1\r\n\r\n", Result::Complete, 19},
    };
    for (const Case& c : cases) {
        RequestHeadScanner whole(4096);
        EXPECT_EQ(whole.scan(c.bytes.data(), c.bytes.size()), c.result) << c.bytes;
        EXPECT_EQ(whole.headLength(), c.length) << c.bytes;
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            RequestHeadScanner pieces(4096);
            const Result first = pieces.scan(c.bytes.data(), split);
            const Result second = pieces.scan(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(second, c.result) << c.bytes << " split at " << split;
            EXPECT_EQ(pieces.headLength(), c.length) << c.bytes << " split at " << split;
            EXPECT_STREQ(pieces.error(), whole.error()) << c.bytes << " split at " << split;
            if (first != Result::NeedMore) {
                EXPECT_EQ(first, c.result) << c.bytes << " split at " << split;
            }
        }
    }
}

// The maximum bounds what is read: a head that ends on its last byte is whole,
// one byte more without the empty line is too large, and nothing past the
// maximum is looked at.
TEST(RequestHeadScannerTest, ReadsNoFurtherThanItsMaximum) {
    std::string exact = "GET / HTTP/1.1\r\nX: ";
    exact += std::string(64 - exact.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 64u);
    RequestHeadScanner fits(64);
    EXPECT_EQ(fits.scan(exact.data(), exact.size()), Result::Complete);
    EXPECT_EQ(fits.headLength(), 64u);

    const std::string over = exact.substr(0, 62) + "x\r\n\r\n";
    RequestHeadScanner tooLarge(64);
    EXPECT_EQ(tooLarge.scan(over.data(), over.size()), Result::TooLarge);
    EXPECT_EQ(tooLarge.scan(over.data(), over.size()), Result::TooLarge);

    RequestHeadScanner reused(64);
    EXPECT_EQ(reused.scan(over.data(), over.size()), Result::TooLarge);
    reused.reset();
    EXPECT_EQ(reused.scan(exact.data(), exact.size()), Result::Complete);
}

}  // namespace
}  // namespace quorvel
