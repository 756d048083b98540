#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/log/logger.h"
#include "http/message/chunked_encoding_parser.h"
#include "http/message/plain_encoding_parser.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

std::string chainText(const BufferChain* chain) {
    std::string text;
    for (BufferHeader* part = chain ? chain->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

// Plays the reader's part of the receive cycle against a parser.
class ParserDriver {
public:
    explicit ParserDriver(WebEncodingParser& parser) : parser_(parser) {}

    // One receive of at most `bytes.size()` bytes, clipped to what the parser asks
    // for; returns how many were taken.
    uint64_t receive(const std::string& bytes) {
        BufferChain chain = parser_.buffer();
        const uint64_t wanted = parser_.bytesWanted();
        EXPECT_LE(parser_.bufferOffset() + wanted, chain.size());
        const uint64_t count = std::min<uint64_t>(bytes.size(), wanted);
        if (count == 0) {
            return 0;
        }
        EXPECT_EQ(writeToChain(chain, parser_.bufferOffset(), bytes.data(), count), count);
        sizes.push_back(count);
        parser_.process(count);
        takeBody();
        return count;
    }

    // Feeds `input` in receives of at most `step` bytes until it is used up or the
    // parser stops taking bytes.
    void feed(std::string input, uint64_t step) {
        for (int guard = 0; !input.empty() && guard < 100000; ++guard) {
            const uint64_t taken = receive(input.substr(0, step));
            if (taken == 0 || parser_.isFinished() || parser_.hasFailed()) {
                input.erase(0, taken);
                break;
            }
            input.erase(0, taken);
        }
        leftover = input;
    }

    void takeBody() {
        const BufferChainPtr piece = parser_.body();
        if (piece.size() > 0) {
            body += chainText(piece.get());
            parser_.clearBody();
        }
    }

    std::string body;
    std::string leftover;
    std::vector<uint64_t> sizes;

private:
    WebEncodingParser& parser_;
};

class BodyParsersTest : public ::testing::Test {
protected:
    void SetUp() override { log::setLogLevel("chunkedparser", log::Debug); }
    void TearDown() override { log::resetLogLevels(); }

    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(1024);
};

TEST_F(BodyParsersTest, ChunkedDecodesWhateverTheReceiveSizes) {
    struct Case {
        const char* name;
        std::string wire;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"only last chunk", "0\r\n\r\n", ""},
        {"two chunks", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", "helloabc"},
        {"hex either case",
         "1A\r\n" + std::string(26, 'x') + "\r\n1a\r\n" + std::string(26, 'y') + "\r\n0\r\n\r\n",
         std::string(26, 'x') + std::string(26, 'y')},
        {"extensions skipped", "5;name=value\r\nhello\r\n3 ; a ; b=\"c\"\r\nabc\r\n0;last\r\n\r\n",
         "helloabc"},
        {"trailer fields skipped", "4\r\nbody\r\n0\r\nExpires: never\r\nX-Sum: 12\r\n\r\n", "body"},
    };
    for (const auto& c : cases) {
        for (uint64_t step : {1u, 2u, 3u, 7u, 64u, 9000u}) {
            ChunkedEncodingParser parser(pool_);
            ParserDriver driver(parser);
            driver.feed(c.wire, step);
            EXPECT_TRUE(parser.isFinished()) << c.name << " step " << step;
            EXPECT_EQ(driver.body, c.body) << c.name << " step " << step;
            EXPECT_EQ(parser.surplus(), 0u) << c.name << " step " << step;
        }
    }
}

TEST_F(BodyParsersTest, ChunkedLargeChunkIsReceivedInCompleteFillPieces) {
    const std::string data(100000, 'z');
    const std::string wire = "186A0\r\n" + data + "\r\n0\r\n\r\n";
    ChunkedEncodingParser parser(pool_);
    ParserDriver driver(parser);
    driver.receive(wire.substr(0, 7));
    EXPECT_TRUE(parser.needsCompleteFill());
    EXPECT_EQ(parser.bytesWanted(), ChunkedEncodingParser::kMaxDataReceive);
    std::string rest = wire.substr(7);
    uint64_t receives = 0;
    uint64_t taken = 0;
    while (parser.state() == ChunkedEncodingParser::State::Data && receives < 100) {
        const uint64_t wanted = parser.bytesWanted();
        const uint64_t got = driver.receive(rest.substr(0, wanted));
        EXPECT_EQ(got, wanted);
        rest.erase(0, got);
        ++receives;
        taken += got;
        EXPECT_EQ(driver.body.size(), std::min<uint64_t>(data.size(), taken));
    }
    driver.feed(rest, 64);
    EXPECT_TRUE(parser.isFinished());
    EXPECT_EQ(driver.body, data);
    EXPECT_EQ(receives, 13u);  // 12 x 8128, then the last 2464 bytes with the CR LF
}

TEST_F(BodyParsersTest, ChunkedBytesAfterTheBodyAreSurplus) {
    ChunkedEncodingParser parser(pool_);
    ParserDriver driver(parser);
    driver.receive("3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200");
    EXPECT_TRUE(parser.isFinished());
    EXPECT_EQ(driver.body, "abc");
    EXPECT_EQ(parser.surplus(), 12u);
}

TEST_F(BodyParsersTest, ChunkedMalformedFramingFails) {
    struct Case {
        const char* name;
        std::string wire;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"no CRLF in size line", std::string(70, 'a'),
         "Parsing header; CRLF not found in 64 bytes"},
        {"data not followed by CRLF", "3\r\nabcXY0\r\n\r\n", "Malformed chunk trailer"},
        {"endless trailer field", "0\r\nX: " + std::string(1100, 'v'),
         "Trailer field longer than 1024 bytes"},
        {"empty size line", "\r\n", "Empty chunk size line"},
        {"empty size line after a chunk", "3\r\nabc\r\n\r\n", "Empty chunk size line"},
        {"only an extension", ";name=value\r\n", "Empty chunk size line"},
        {"size 2^64 - 1", "FFFFFFFFFFFFFFFF\r\nxy",
         "Chunk size 18446744073709551615 over "
         "1099511627776 bytes"},
        {"size 2^64 - 2", "fffffffffffffffe\r\n",
         "Chunk size 18446744073709551614 over "
         "1099511627776 bytes"},
        {"one past the bound", "10000000001\r\n",
         "Chunk size 1099511627777 over "
         "1099511627776 bytes"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture("chunkedparser");
        ChunkedEncodingParser parser(pool_);
        ParserDriver driver(parser);
        driver.feed(c.wire, 64);
        EXPECT_TRUE(parser.hasFailed()) << c.name;
        EXPECT_FALSE(parser.isFinished()) << c.name;
        EXPECT_TRUE(capture.contains(c.log)) << c.name;
        EXPECT_EQ(parser.bytesWanted(), 0u) << c.name;
    }
}

TEST_F(BodyParsersTest, ChunkedSizeAtTheBoundIsReadInPieces) {
    ChunkedEncodingParser parser(pool_);
    ParserDriver driver(parser);
    driver.receive("10000000000\r\nabc");
    EXPECT_EQ(parser.state(), ChunkedEncodingParser::State::Data);
    EXPECT_EQ(driver.body, "abc");
    EXPECT_EQ(parser.bytesWanted(), ChunkedEncodingParser::kMaxDataReceive);
}

TEST_F(BodyParsersTest, ChunkedBadSizeDigitThrowsAndLeavesParserUnchanged) {
    for (const std::string line : {"1g\r\n", "-1\r\n", " 5\r\n", "10000000000000000\r\n"}) {
        ChunkedEncodingParser parser(pool_);
        BufferChain chain = parser.buffer();
        std::copy(line.begin(), line.end(), chain.first()->data());
        try {
            parser.process(line.size());
            ADD_FAILURE() << "no throw for " << line;
        } catch (const BadFormatError& error) {
            EXPECT_STREQ(error.what(), "Badly formatted number field");
        }
        EXPECT_EQ(parser.state(), ChunkedEncodingParser::State::SizeLine) << line;
        EXPECT_THROW(parser.process(line.size()), BadFormatError) << line;
    }
}

TEST_F(BodyParsersTest, ChunkedSplitCrLfAfterDataContinues) {
    testing::LogCapture capture("chunkedparser");
    ChunkedEncodingParser parser(pool_);
    ParserDriver driver(parser);
    driver.receive("3\r\nabc\r");
    EXPECT_EQ(driver.body, "abc");
    driver.receive("\n0\r\n\r\n");
    EXPECT_TRUE(capture.contains("Only got partial trailer"));
    EXPECT_TRUE(parser.isFinished());
}

TEST_F(BodyParsersTest, PlainKnownLengthStopsAtItsEnd) {
    PlainEncodingParser parser(pool_, 10);
    ParserDriver driver(parser);
    EXPECT_EQ(parser.bytesWanted(), 10u);
    driver.receive("0123456");
    EXPECT_EQ(parser.bytesWanted(), 3u);
    EXPECT_FALSE(parser.isFinished());
    // Bytes that arrive beyond the length (with the head) are not body.
    BufferChain chain = parser.buffer();
    std::string tail = "789EXTRA";
    std::copy(tail.begin(), tail.end(), chain.first()->data());
    parser.process(tail.size());
    driver.takeBody();
    EXPECT_TRUE(parser.isFinished());
    EXPECT_EQ(driver.body, "0123456789");
    EXPECT_EQ(parser.surplus(), 5u);
}

// A bulk download must not cost a receive per few kilobytes, and the parser must
// still never ask for more than its bounded chain or the rest of the body.
TEST_F(BodyParsersTest, PlainLargeBodyIsReceivedInFewBoundedPieces) {
    const std::string data(1000000, 'b');
    PlainEncodingParser parser(pool_, data.size());
    ParserDriver driver(parser);
    driver.feed(data, data.size());
    EXPECT_TRUE(parser.isFinished());
    EXPECT_EQ(driver.body.size(), data.size());
    EXPECT_LE(driver.sizes.size(), 16u);
    for (const uint64_t size : driver.sizes) {
        EXPECT_LE(size, PlainEncodingParser::kReceivePieceBytes);
    }
    PlainEncodingParser open(pool_, 0);
    EXPECT_LE(open.bytesWanted(), open.buffer().size());
}

TEST_F(BodyParsersTest, PlainUnknownLengthNeverFinishes) {
    PlainEncodingParser parser(pool_, 0);
    ParserDriver driver(parser);
    driver.feed(std::string(20000, 'q'), 8192);
    EXPECT_FALSE(parser.isFinished());
    EXPECT_EQ(driver.body.size(), 20000u);
    EXPECT_EQ(parser.surplus(), 0u);
}

TEST_F(BodyParsersTest, BodyCopyOutlivesClearAndParser) {
    BufferChainPtr kept;
    {
        PlainEncodingParser parser(pool_, 0);
        BufferChain chain = parser.buffer();
        std::copy_n("abc", 3, chain.first()->data());
        parser.process(3);
        kept = parser.body();
        parser.clearBody();
        EXPECT_FALSE(parser.body());
    }
    EXPECT_EQ(chainText(kept.get()), "abc");
}

TEST_F(BodyParsersTest, ExhaustedAllocatorGivesEmptyBuffer) {
    auto tiny = std::make_shared<BufferPool>(1024, 0, 4);
    ChunkedEncodingParser chunked(tiny);
    EXPECT_TRUE(chunked.buffer().empty());
    PlainEncodingParser plain(tiny, 5);
    EXPECT_TRUE(plain.buffer().empty());
}

}  // namespace
}  // namespace quorvel
