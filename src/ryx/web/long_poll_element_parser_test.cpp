/*
 * Drives the parser with hand-built byte streams and checks the objects, channels and states that
 * come out. The free functions build elements as strings; the fixture's feed() slices such a
 * string into chains, appends them one at a time and drains next() after each, gathering objects
 * in `received`. Parser and `received` keep their contents between feed() calls, so a test can
 * continue a half-sent element, while the looping tests clear both before each round.
 */
#include "ryx/web/long_poll_element_parser.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"

namespace quorvel {
namespace {

// A whole object of `type` with `body`, its length field counting the header.
std::string object(const std::string& type, const std::string& body) {
    // The 8 stands for a four-character type plus this four-byte length, so `type` has to be four
    // characters. A body of 100 gives 108, written most significant byte first as 00 00 00 6C.
    const uint32_t length = static_cast<uint32_t>(8 + body.size());
    std::string bytes = type;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return bytes + body;
}

std::string withChannel(uint8_t channel, const std::string& bytes) {
    // The explicit count of 3 is needed because the literal holds zero bytes; without it the
    // string would end after '$'. The channel thus lands in the fourth byte, where the parser
    // reads it.
    return std::string("$\0\0", 3) + static_cast<char>(channel) + bytes;
}

// Writes a length on its own, so a test can claim one that does not match the bytes that follow.
std::string lengthField(uint32_t length) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return bytes;
}

std::string textOf(const BufferChainPtr& chain) {
    std::string text;
    // A null chain yields an empty string; otherwise the partitions are joined in order, so the
    // comparison does not depend on how the object was split up.
    for (BufferHeader* part = chain.get() ? chain.get()->first() : nullptr; part != nullptr;
         part = part->next) {
        text.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    return text;
}

struct Received {
    uint32_t channel;
    std::string bytes;
    bool operator==(const Received&) const = default;
};

class LongPollElementParserTest : public ::testing::Test {
protected:
    BufferChainPtr chainOf(const std::string& bytes) {
        BufferChain chain = pool.allocate(bytes.size());
        uint64_t at = 0;
        // The chain may consist of several partitions, so `at` tracks how much of `bytes` the
        // earlier ones took.
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), bytes.data() + at, part->size);
            at += part->size;
        }
        return BufferChainPtr(chain);
    }
    // Feeds `bytes` in pieces of `step` bytes and collects what comes out.
    LongPollElementParser::Result feed(const std::string& bytes, size_t step) {
        LongPollElementParser::Result last = LongPollElementParser::Result::NeedMore;
        for (size_t at = 0; at < bytes.size(); at += step) {
            parser.append(chainOf(bytes.substr(at, step)));
            // One piece can complete several objects, so next() is called until it returns
            // something else; that result, from the last piece, is what feed() returns.
            for (;;) {
                uint32_t channel = 0;
                BufferChainPtr element;
                last = parser.next(channel, element);
                if (last != LongPollElementParser::Result::Object) {
                    break;
                }
                received.push_back({channel, textOf(element)});
            }
        }
        return last;
    }

    // Declared before the parser, which holds a reference to it: members are destroyed in reverse
    // order, so the pool outlives the parser and its pending chain.
    BufferPool pool{64};
    LongPollElementParser parser{pool};
    std::vector<Received> received;
};

// The stream is 112 + 8 + 312 = 432 bytes. Fed whole, one chain yields three objects; with steps
// of 1, 5 and 11 no single piece holds a 12-byte prefixed header. With 64, the second piece ends
// the first object, contains the second and stops 8 bytes into the third element.
TEST_F(LongPollElementParserTest, CutsEveryObjectInOrderWhateverThePieceSize) {
    const std::string first = object("ctrl", std::string(100, 'a'));
    const std::string second = object("noop", "");
    const std::string third = object("smpl", std::string(300, 'c'));
    const std::string stream = withChannel(7, first) + second + withChannel(255, third);
    for (const size_t step : {stream.size(), size_t{1}, size_t{5}, size_t{11}, size_t{64}}) {
        SCOPED_TRACE(step);
        received.clear();
        parser.reset();
        EXPECT_EQ(feed(stream, step), LongPollElementParser::Result::NeedMore);
        const std::vector<Received> expected = {{7, first}, {0, second}, {255, third}};
        EXPECT_EQ(received, expected);
        EXPECT_EQ(parser.pendingBytes(), 0u);
        EXPECT_EQ(parser.state(), LongPollElementParser::State::ElementHeader);
    }
}

// The prefixed element is 12 bytes and the bare one 8, and each is first sent one byte short. The
// bodies are empty, so the last header byte also completes the object.
TEST_F(LongPollElementParserTest, WaitsForAWholeElementHeader) {
    const std::string prefixed = withChannel(3, object("noop", ""));
    EXPECT_EQ(feed(prefixed.substr(0, 11), 11), LongPollElementParser::Result::NeedMore);
    EXPECT_EQ(parser.state(), LongPollElementParser::State::ElementHeader);
    EXPECT_EQ(parser.currentChannel(), 3u);
    EXPECT_EQ(feed(prefixed.substr(11), 1), LongPollElementParser::Result::NeedMore);
    ASSERT_EQ(received.size(), 1u);

    const std::string bare = object("noop", "");
    EXPECT_EQ(feed(bare.substr(0, 7), 7), LongPollElementParser::Result::NeedMore);
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(feed(bare.substr(7), 1), LongPollElementParser::Result::NeedMore);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(LongPollElementParserTest, RefusesALengthBelowTheHeaderOrOverTheLimit) {
    // The lengths lie just outside both bounds, 7 against a minimum of 8 and one above
    // kMaxObjectBytes, and at the extremes of the 32-bit field.
    struct Case {
        const char* name;
        uint32_t length;
        bool prefixed;
    };
    const Case cases[] = {
        {"zero", 0, false},
        {"below header", 7, true},
        {"over limit", static_cast<uint32_t>(LongPollElementParser::kMaxObjectBytes + 1), true},
        {"largest u32", 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        // Failed outlasts a round, so without this the next case would be ignored by append and
        // fail for the old reason.
        parser.reset();
        std::string element = "ctrl" + lengthField(c.length) + "trailing bytes";
        if (c.prefixed) {
            element = withChannel(9, element);
        }
        EXPECT_EQ(feed(element, element.size()), LongPollElementParser::Result::Failed);
        EXPECT_EQ(parser.state(), LongPollElementParser::State::Failed);
        EXPECT_FALSE(parser.error().empty());
        EXPECT_TRUE(received.empty());
        // Nothing more is taken in once the stream is known to be broken.
        parser.append(chainOf(object("noop", "")));
        EXPECT_LT(parser.pendingBytes(), 64u);
    }
}

// The limit is inclusive: the body leaves 8 bytes for the header, so the length field equals
// kMaxObjectBytes exactly. Pieces of 65536 bytes make it 256 appends, with the object coming out
// after the last.
TEST_F(LongPollElementParserTest, TakesTheLargestObjectAllowed) {
    const std::string body(LongPollElementParser::kMaxObjectBytes - 8, 'x');
    EXPECT_EQ(feed(object("smpl", body), 1 << 16), LongPollElementParser::Result::NeedMore);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes.size(), LongPollElementParser::kMaxObjectBytes);
}

}  // namespace
}  // namespace quorvel
