/*
 * Tests SocketRyxConnection from both ends: bytes framed by hand go in and the handler calls they
 * cause are compared as strings, then objects are sent and the written bytes are compared with the
 * same hand framing. The first fixture uses a scripted socket on a reactor that the test itself
 * runs, so nothing is read, written or reported until run() is called, unless the call under test
 * does it directly. The second uses loopback TCP with the reactor on its own thread, so the
 * connection is touched through runSync or on that thread. Many tests loop over cases and call
 * open() for a fresh connection, but error counts and recorded events carry over unless the test
 * clears them.
 */
#include "ryx/connection/socket_ryx_connection.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/log/logger.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/testing/scripted_socket.h"
#include "foundation/reactor/asio_reactor.h"
#include "tests/support/blocking_tcp_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using testing::ScriptedSocket;

// ---- The peer's bytes, written out by hand from the wire form ----

std::string bigEndian(uint64_t value, int width) {
    // Bytes go out most significant first, and bits above the given width are dropped without
    // notice: bigEndian(640, 2) gives 0x02 0x80, while 65536 in two bytes would give two zeros.
    // Callers pick a width that fits the value.
    std::string bytes;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}

// The length is written as given and is not checked against the body, which is how tests announce
// objects that are too long, too short or cut off. It is meant to count the whole object,
// including these eight bytes of type and length. The type must point to at least four characters.
std::string withLength(const char* type, uint64_t length, const std::string& body) {
    return std::string(type, 4) + bigEndian(length, 4) + body;
}

std::string object(const char* type, const std::string& body) {
    // The announced length includes the eight header bytes, so a sample acknowledgement with two
    // 4-byte fields announces 16.
    return withLength(type, 8 + body.size(), body);
}

std::string text16(const std::string& text) {
    return bigEndian(text.size(), 2) + text;
}

std::string control(uint32_t code, uint32_t sequence,
                    const std::vector<std::pair<std::string, std::string>>& parameters = {}) {
    // Five 2-byte fields come before the parameters, so a message without parameters is 8 + 10 =
    // 18 bytes long. Code, sequence and parameter count are the second, third and fifth fields;
    // the other two are sent as zero. Parameters are written in the order of the vector, so an
    // expected string for outgoing data must list them in the order the connection writes them.
    std::string body = bigEndian(0, 2) + bigEndian(code, 2) + bigEndian(sequence, 2) +
                       bigEndian(0, 2) + bigEndian(parameters.size(), 2);
    for (const auto& [key, value] : parameters) {
        body += text16(key) + text16(value);
    }
    return object("ctrl", body);
}

std::string sampleAck(uint32_t number, uint32_t cookie) {
    return object("sack", bigEndian(number, 4) + bigEndian(cookie, 4));
}

std::string videoInfo(int track, uint32_t width, uint32_t height) {
    return object(
        "vinf", bigEndian(track, 2) + bigEndian(0, 2) + bigEndian(width, 4) + bigEndian(height, 4));
}

// The defaults describe a sample with only the frame end bit set, which is why most expected event
// strings contain " end" and nothing more. Tests override just the fields they care about through
// designated initializers, which must follow the declaration order.
struct WireSample {
    int track = 1;
    // Bit 0 clean, bit 1 frame end, bit 2 catch-up, bit 3 the fourth flag.
    uint8_t flags = 0x02;
    uint32_t mediaTimestamp = 0;
    uint64_t time = 0;
    uint64_t secondTime = 0;
    std::string payload;
    // Distance from the first byte of the object to its payload. The smallest complete header is
    // 36: 8 bytes of type and length plus 2 + 1 + 1 + 4 + 8 + 8 + 4 = 28 bytes of fields.
    uint32_t dataOffset = 36;
};

std::string sample(const WireSample& s) {
    std::string header = bigEndian(s.track, 2) + bigEndian(s.dataOffset, 1) +
                         bigEndian(s.flags, 1) + bigEndian(s.mediaTimestamp, 4) +
                         bigEndian(s.time, 8) + bigEndian(s.secondTime, 8) + bigEndian(0, 4);
    // The offset counts from the start of the object but this string starts after type and length,
    // hence the minus 8. An offset of 40 pads the 28 field bytes with four zeros to 32. An offset
    // under 36 would cut fields off, and one under 8 would wrap around to a huge size.
    header.resize(s.dataOffset - 8, '\0');
    return withLength("smpl", s.dataOffset + s.payload.size(), header + s.payload);
}

std::string payloadOf(const MediaSample& s) {
    std::string bytes;
    if (s.data) {
        // A payload may be spread over several linked buffers, so the whole chain is joined before
        // comparing. A sample without data gives an empty string.
        for (BufferHeader* part = s.data.get()->first(); part != nullptr; part = part->next) {
            bytes.append(reinterpret_cast<const char*>(part->data()), part->size);
        }
    }
    return bytes;
}

// ---- The far side of the connection: what the engine's handler sees ----

class RecordingHandler : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>& callback) override { unblock = callback; }
    bool handleSample(MediaSamplePtr s) override {
        // Each offer is noted before the refusal check, so offered counts refused samples too
        // while events holds just the accepted ones. The pointer serves to tell whether the same
        // sample is offered again; it owns nothing and must not be dereferenced once the sample
        // may be gone.
        offered.push_back(s.get());
        if (refuse) {
            return false;
        }
        const SampleInfo& info = s->info;
        // Flags are appended as words only when set, so an exact string comparison also catches a
        // flag that should have been clear.
        events.push_back("smpl " + std::to_string(info.trackId) + " ts " +
                         std::to_string(info.sampleNumber) + " t " +
                         std::to_string(info.time.toTimestamp()) + " s " +
                         std::to_string(info.secondTime) + (info.clean ? " clean" : "") +
                         (info.frameEnd ? " end" : "") + (info.catchUp ? " catchup" : "") +
                         (info.auxFlag ? " aux" : "") + " [" + payloadOf(*s) + "]");
        return true;
    }
    void handleSampleAck(const ryx::SampleAck& ack) override {
        events.push_back("sack " + std::to_string(ack.sampleNumber) + "/" +
                         std::to_string(ack.cookie));
    }
    void handleAudioInfoHeader(const ryx::TrackAudioInfo& info) override {
        events.push_back("ainf " + std::to_string(info.first) + " " +
                         std::to_string(info.second.sampleRate));
    }
    void handleVideoInfoHeader(const ryx::TrackVideoInfo& info) override {
        events.push_back("vinf " + std::to_string(info.first) + " " +
                         std::to_string(info.second.width) + "x" +
                         std::to_string(info.second.height));
    }
    void handleTrackHeader(const ryx::TrackDescription& track) override {
        events.push_back("trak " + std::to_string(track.first));
    }
    void handleSectionHeader(const ryx::SectionHeader& section) override {
        events.push_back("ssec " + std::to_string(section.cookie) + " " + section.text);
    }
    void handleControlMessage(const ryx::ControlMessage& message) override {
        std::string line =
            "ctrl " + std::to_string(message.code) + "/" + std::to_string(message.sequence);
        for (const auto& [key, value] : message.parameters) {
            line += " " + key + "=" + value;
        }
        events.push_back(line);
    }

    std::vector<std::string> events;
    std::vector<const MediaSample*> offered;
    // While true, samples are turned down by returning false; the other kinds of object have no
    // return value and are still recorded.
    bool refuse = false;
    Delegate<void()> unblock;
};

struct Unblocks {
    void onUnblock() { ++count; }
    // The delegate is bound to this object's address, so the object has to stay alive and in place
    // for as long as the connection might call it.
    Delegate<void()> delegate() { return makeDelegate<&Unblocks::onUnblock>(this); }
    int count = 0;
};

class SocketRyxConnectionTest : public ::testing::Test {
protected:
    SocketRyxConnectionTest() {
        // Several tests look for debug lines such as "Got object body", which need this level. The
        // destructor puts the levels back so later tests are not affected.
        log::setLogLevel("ryxsocket", log::Debug);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
    }
    ~SocketRyxConnectionTest() override {
        connection.reset();
        // Releasing the connection can leave cancelled operations queued on the reactor. They are
        // run here, while the handler, the pools and the other members still exist.
        run();
        log::resetLogLevels();
    }

    void open(const SocketAddress& remote) {
        // The old connection goes before its socket is replaced, so it shuts down against the
        // socket it was using. Cases in a loop rely on this to start from a new connection with
        // default limits and no queued output.
        connection.reset();
        socket = std::make_shared<ScriptedSocket>(
            reactor, SocketAddress(inet::IPv4, "10.0.0.5", 80), remote);
        connection = std::make_shared<SocketRyxConnection>(socket, buffers, samples);
        // The handlers can be set after construction because a completion is delivered only once
        // the reactor runs, and nothing runs it between these lines.
        connection->setHandler(&handler);
        connection->setErrorHandler([this] { ++errors; });
    }
    void run() { testing::runUntilIdle(*reactor); }
    void feedByteByByte(const std::string& bytes) {
        for (char byte : bytes) {
            socket->feed(std::string(1, byte));
            // Running the reactor after each byte forces a separate read for it, so the parser has
            // to keep its state across every possible split. Feeding all bytes before one run
            // would let them be read together.
            run();
        }
    }
    MediaSamplePtr outgoing(int track, const std::string& payload) {
        // An empty payload gets an empty chain instead of an allocation, which exercises a sample
        // that is sent as a header alone.
        MediaSamplePtr s = payload.empty() ? samples->makeSample(track, BufferChain())
                                           : samples->allocateSample(track, payload.size());
        if (!payload.empty()) {
            // The copy goes into the first buffer of the chain only, so the payload must fit
            // there; the tests use it for a few bytes at a time.
            std::copy(payload.begin(), payload.end(), s->data.get()->first()->data());
        }
        // The sample number is sent as the media timestamp, so expected wire samples built for
        // these carry .mediaTimestamp = 9.
        s->info.sampleNumber = 9;
        return s;
    }

    std::shared_ptr<AsioReactor> reactor = std::make_shared<AsioReactor>();
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    testing::LogCapture capture{"ryxsocket"};
    RecordingHandler handler;
    int errors = 0;
    std::shared_ptr<ScriptedSocket> socket;
    std::shared_ptr<SocketRyxConnection> connection;
};

TEST_F(SocketRyxConnectionTest, HandsEveryObjectToTheHandlerWholeOrOneByteAtATime) {
    // One object of each supported kind, back to back, so a parser that consumes too much or too
    // little of one spoils the next. The sample sets all four low flag bits (0x0F), which must
    // come out as clean, end, catchup and aux.
    const std::string stream =
        control(5, 3, {{"a", "1"}, {"b", "2"}}) + sampleAck(5, 7) +
        object("ssec", bigEndian(1, 2) + bigEndian(9, 2) + text16("live")) +
        object("ainf", bigEndian(2, 2) + bigEndian(1, 1) + bigEndian(16, 1) + bigEndian(8000, 4)) +
        videoInfo(1, 640, 480) +
        sample({.track = 1,
                .flags = 0x0F,
                .mediaTimestamp = 90000,
                .time = 1234,
                .secondTime = 77,
                .payload = "frame"}) +
        object("trak", bigEndian(1, 2) + bigEndian(1, 1) + bigEndian(3, 1) + bigEndian(90000, 4) +
                           std::string(24, '\0') + bigEndian(0, 2));
    const std::vector<std::string> expected = {
        "ctrl 5/3 a=1 b=2",
        "sack 5/7",
        "ssec 9 live",
        "ainf 2 8000",
        "vinf 1 640x480",
        "smpl 1 ts 90000 t 1234 s 77 clean end catchup aux [frame]",
        "trak 1"};
    for (bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "one byte at a time" : "whole");
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        handler.events.clear();
        if (byteByByte) {
            feedByteByByte(stream);
        } else {
            socket->feed(stream);
            run();
        }
        EXPECT_EQ(handler.events, expected);
        EXPECT_EQ(errors, 0);
        EXPECT_TRUE(connection->isConnected());
        // A pending receive shows that the connection asked for more after the last object, so the
        // stream is not stalled.
        EXPECT_TRUE(socket->receivePending());
    }
}

TEST_F(SocketRyxConnectionTest, ObjectsArriveIntactWhereverTheSegmentsCutThem) {
    // A payload larger than the receive buffer and than one partition, each byte
    // telling its place, so a byte copied twice, dropped or misplaced shows.
    std::string large(SocketRyxConnection::kReceiveBufferBytes + 3000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // The first term repeats every 26 bytes, because 7 * 26 is a multiple of 26. The second
        // moves the pattern on by one letter every 251 bytes, so index 0 gives 'a' but index 260
        // gives 'b', and a block that slipped by a multiple of 26 is still noticed.
        large[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // Payload lengths grow by one from 150 to 189 bytes, so object boundaries drift against
        // any fixed segment size and the cuts fall in different places.
        const std::string payload(150 + i, static_cast<char>('A' + i % 26));
        stream += sample({.track = i, .payload = payload}) + control(i, 1);
        expected.push_back("smpl " + std::to_string(i) + " ts 0 t 0 s 0 end [" + payload + "]");
        expected.push_back("ctrl " + std::to_string(i) + "/1");
    }
    stream += sample({.track = 99, .payload = large}) + videoInfo(3, 8, 6);
    expected.push_back("smpl 99 ts 0 t 0 s 0 end [" + large + "]");
    expected.push_back("vinf 3 8x6");
    // Segment sizes that cut headers, bodies and payloads at many places, and one
    // that leaves a header's first bytes at the receive buffer's end.
    for (size_t segment : {size_t{1000}, size_t{37}, size_t{5},
                           size_t{SocketRyxConnection::kReceiveBufferBytes - 3}, stream.size()}) {
        SCOPED_TRACE("segments of " + std::to_string(segment));
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        handler.events.clear();
        for (size_t at = 0; at < stream.size(); at += segment) {
            // All segments are queued before the reactor runs, which leaves the connection to take
            // them one read after another. The last piece is shorter, since substr stops at the
            // end of the view.
            socket->feedPiece(std::string_view(stream).substr(at, segment));
        }
        run();
        ASSERT_EQ(handler.events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // EXPECT_TRUE on the comparison reports just the object's index on failure; EXPECT_EQ
            // would print payloads of many kilobytes.
            EXPECT_TRUE(handler.events[i] == expected[i]) << "object " << i;
        }
        EXPECT_EQ(errors, 0);
        EXPECT_TRUE(socket->receivePending());
        EXPECT_EQ(socket->unreadBytes(), 0u);
    }
}

TEST_F(SocketRyxConnectionTest, NonSampleObjectsOver520BytesOrUnder8FailTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
        bool fails;
        const char* line;
    };
    // The fields take 2 + 2 + 4 + 4 = 12 bytes and the filler 500, so the body is 512 and the
    // object exactly 520, the largest size accepted. One more byte gives 521 and must fail. The
    // filler behind the known fields has to be ignored by the parser.
    const std::string body512 = bigEndian(1, 2) + bigEndian(0, 2) + bigEndian(640, 4) +
                                bigEndian(480, 4) + std::string(500, 'x');
    const Case cases[] = {
        {"vinf of 520", object("vinf", body512), false, "Got object body, size 512"},
        {"vinf of 521", object("vinf", body512 + "x"), true,
         "Non-sample object too big (521 bytes)"},
        {"length 4", withLength("vinf", 4, ""), true, "Non-sample object too big (4 bytes)"},
        {"length 0", withLength("ctrl", 0, ""), true, "Non-sample object too big (0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        errors = 0;
        handler.events.clear();
        // The acknowledgement behind the tested object shows what happens next: it is delivered
        // after an accepted object and must not appear after a failed one.
        socket->feed(c.bytes + sampleAck(1, 2));
        run();
        EXPECT_EQ(errors, c.fails ? 1 : 0);
        EXPECT_EQ(connection->isConnected(), !c.fails);
        EXPECT_TRUE(capture.contains(c.line));
        // No read is sized by the announced length: each asks for what the
        // fixed receive buffer has room for.
        EXPECT_LE(socket->largestReceive(), SocketRyxConnection::kReceiveBufferBytes);
        if (c.fails) {
            EXPECT_TRUE(handler.events.empty());
        } else {
            EXPECT_EQ(handler.events, (std::vector<std::string>{"vinf 1 640x480", "sack 1/2"}));
        }
    }
}

TEST_F(SocketRyxConnectionTest, UnknownAndTooShortObjectsAreSkippedAndReadingGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"unknown type", object("zzzz", std::string(100, 'z')),
         "Received unknown object: 0x7a7a7a7a"},
        {"smpl of 30 bytes", withLength("smpl", 30, std::string(22, 's')),
         "Received unknown object: 0x736d706c"},
        {"noop", object("noop", ""), "Received unknown object: 0x6e6f6f70"},
        // Two parameters announced, one present: the message is dropped quietly.
        {"cut-short ctrl",
         object("ctrl", bigEndian(0, 8) + bigEndian(2, 2) + text16("k") + text16("v")),
         "Parsing control message"},
        // A payload that would start past the object's end cannot be cut.
        {"smpl offset past its end",
         withLength("smpl", 56, sample({.payload = "", .dataOffset = 60}).substr(8, 48)),
         "Got sample data, size 48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        handler.events.clear();
        // The control message behind each odd object proves that exactly the announced number of
        // bytes was skipped; being one byte off would garble its header.
        feedByteByByte(c.bytes + control(7, 1));
        EXPECT_EQ(handler.events, std::vector<std::string>{"ctrl 7/1"});
        EXPECT_EQ(errors, 0);
        EXPECT_TRUE(capture.contains(c.line));
    }
}

TEST_F(SocketRyxConnectionTest, PayloadStartsAtTheDataOffset) {
    // An offset of 40 leaves four zero bytes between the fixed fields and the payload, and they
    // must not show up in the delivered data.
    socket->feed(sample({.track = 3, .payload = "data", .dataOffset = 40}));
    run();
    EXPECT_EQ(handler.events, std::vector<std::string>{"smpl 3 ts 0 t 0 s 0 end [data]"});
}

TEST_F(SocketRyxConnectionTest, ReceivedSampleLengthIsBoundedBeforeAnythingIsAllocated) {
    struct Case {
        const char* what;
        uint64_t limit;
        // Counts what follows type and length, so it includes the 28 field bytes of the sample
        // header. The limit is compared with this number: with a limit of 1000, an announced
        // length of 1008 passes and 1009 fails.
        uint64_t payloadBytes;
        bool fails;
    };
    const Case cases[] = {
        {"the largest 32-bit length under the default", SocketRyxConnection::kDefaultMaxSampleBytes,
         0xFFFFFFFFull - 8, true},
        {"one byte over a set limit", 1000, 1001, true},
        {"exactly a set limit", 1000, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        connection->setMaxSampleBytes(c.limit);
        errors = 0;
        handler.events.clear();
        const uint64_t partitionsBefore = buffers->totalPartitions();
        const uint64_t samplesBefore = samples->inUse();
        // Only the header: whatever is allocated for the sample shows before its data.
        const std::string head = sample({.payload = ""}).substr(8, 28);
        socket->feed(withLength("smpl", 8 + c.payloadBytes, head));
        run();
        EXPECT_EQ(errors, c.fails ? 1 : 0);
        EXPECT_EQ(connection->isConnected(), !c.fails);
        if (c.fails) {
            // A peer can announce four gigabytes with 36 bytes of data, so the check has to come
            // before allocation. Unchanged pool counters show that neither a sample nor new
            // buffers were taken for the refused length.
            EXPECT_EQ(buffers->totalPartitions(), partitionsBefore);
            EXPECT_EQ(samples->inUse(), samplesBefore);
            EXPECT_TRUE(capture.contains("Sample too big (" + std::to_string(c.payloadBytes) +
                                         " bytes, at most " + std::to_string(c.limit) + ")"));
        } else {
            EXPECT_EQ(samples->inUse(), samplesBefore + 1);
            // Of the 1000 bytes announced, 28 were sent as header fields, so 972 complete the
            // sample.
            socket->feed(std::string(c.payloadBytes - 28, 'p'));
            run();
            ASSERT_EQ(handler.events.size(), 1u);
        }
    }
    // The default must leave room for samples of at least 8 MiB.
    EXPECT_GE(SocketRyxConnection::kDefaultMaxSampleBytes, uint64_t{8} << 20);
}

TEST_F(SocketRyxConnectionTest, StreamEndingMidObjectOrFailingCallsTheErrorHandlerOnce) {
    // The sample is cut one byte before its end, the point where a partly filled sample is held
    // and has to be given back on failure.
    const std::string whole = sample({.payload = std::string(100, 'v')});
    struct Case {
        const char* what;
        std::string bytes;
        int receiveError;
    };
    const Case cases[] = {
        {"nothing at all", "", 0},
        {"inside a header", control(1, 1).substr(0, 3), 0},
        {"inside a body", control(1, 1).substr(0, 12), 0},
        {"inside sample data", whole.substr(0, whole.size() - 1), 0},
        {"receive error", control(1, 1).substr(0, 5), ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        errors = 0;
        handler.events.clear();
        feedByteByByte(c.bytes);
        if (c.receiveError != 0) {
            socket->failReceives(c.receiveError);
        } else {
            socket->endStream();
        }
        run();
        EXPECT_EQ(errors, 1);
        // The first number is the error code and the second tells whether the stream ended: an
        // orderly end logs "0, 1", a receive error logs the code followed by 0.
        EXPECT_TRUE(capture.contains("Receive failed: " + std::to_string(c.receiveError) +
                                     (c.receiveError != 0 ? ", 0" : ", 1")));
        EXPECT_TRUE(handler.events.empty());
        EXPECT_FALSE(connection->isConnected());
        EXPECT_EQ(connection->receiveState(), SocketRyxConnection::ReceiveState::Failed);
        EXPECT_FALSE(socket->receivePending());
        // More from the peer changes nothing: the connection failed once.
        socket->feed(control(2, 2));
        socket->endStream();
        run();
        EXPECT_EQ(errors, 1);
        EXPECT_TRUE(handler.events.empty());
        // What the socket might still have written into goes with the socket.
        connection.reset();
        socket.reset();
        EXPECT_EQ(samples->inUse(), 0u);
    }
}

TEST_F(SocketRyxConnectionTest, ErrorHandlerMayReleaseTheConnection) {
    connection->setErrorHandler([this] {
        ++errors;
        // This destroys the connection while its own call to the handler is still running, so the
        // connection may not use its members once the handler returns.
        connection.reset();
    });
    socket->feed(sample({.payload = "abc"}).substr(0, 20));
    socket->endStream();
    run();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(connection, nullptr);
}

// The handler may release the connection from inside any call it gets, whether
// more objects wait in the same read behind the one it is given or it is taking a
// held sample on unblocking: nothing further reaches it, nothing touches the
// released connection, and the error handler is not called.
// A constructor that throws (here the first read) must give back what it took;
// LeakSanitizer reports anything left.
TEST_F(SocketRyxConnectionTest, AConstructorThatThrowsLeavesNothingBehind) {
    // The throw happens inside the constructor because the first read is started there, before a
    // handler can be set. No destructor runs for an object whose constructor threw, so cleanup
    // depends on its already built members.
    class RefusingSocket : public ScriptedSocket {
    public:
        using ScriptedSocket::ScriptedSocket;
        void receive(const MutableBuffer*, size_t, bool, const ReceiveHandler&) override {
            throw std::runtime_error("no read");
        }
    };
    auto refusing =
        std::make_shared<RefusingSocket>(reactor, SocketAddress(inet::IPv4, "10.0.0.5", 80),
                                         SocketAddress(inet::IPv4, "10.0.0.9", 443));
    EXPECT_THROW(SocketRyxConnection(refusing, buffers, samples), std::runtime_error);
}

TEST_F(SocketRyxConnectionTest, HandlerMayReleaseTheConnectionFromInsideItsCall) {
    class ReleasingHandler : public RecordingHandler {
    public:
        bool handleSample(MediaSamplePtr s) override {
            // The result is kept in a local variable because the release may come before the
            // return. The base call records the sample first, so the event that triggers the
            // release is still in the list.
            const bool taken = RecordingHandler::handleSample(std::move(s));
            releaseIfDue();
            return taken;
        }
        void handleControlMessage(const ryx::ControlMessage& message) override {
            RecordingHandler::handleControlMessage(message);
            releaseIfDue();
        }
        void releaseIfDue() {
            // Refused offers count as calls too. In the last case, call 1 is the refusal and call
            // 2 is the renewed offer after unblocking, which is accepted and triggers the release.
            if (++calls == releaseAtCall) {
                release();
            }
        }
        std::function<void()> release;
        int calls = 0;
        int releaseAtCall = 0;
    };
    struct Case {
        const char* what;
        int releaseAtCall;
        bool refuseFirst;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"in the first sample", 1, false, {"smpl 1"}},
        {"in the control message between", 2, false, {"smpl 1", "ctrl 4/4"}},
        {"in the last sample", 3, false, {"smpl 1", "ctrl 4/4", "smpl 2"}},
        {"in the held sample, offered again on unblocking", 2, true, {"smpl 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        ReleasingHandler releasing;
        releasing.releaseAtCall = c.releaseAtCall;
        releasing.refuse = c.refuseFirst;
        releasing.release = [this] { connection.reset(); };
        connection->setHandler(&releasing);
        socket->feed(sample({.track = 1, .payload = "first"}) + control(4, 4) +
                     sample({.track = 2, .payload = "second"}));
        run();
        if (c.refuseFirst) {
            ASSERT_NE(connection, nullptr);
            releasing.refuse = false;
            // The delegate leads back into the connection, which is destroyed during the offer
            // that follows.
            releasing.unblock();
            run();
        }
        EXPECT_EQ(connection, nullptr);
        ASSERT_EQ(releasing.events.size(), c.events.size());
        for (size_t i = 0; i < c.events.size(); ++i) {
            // rfind with position 0 matches only at the start, so this is a prefix test: "smpl 1"
            // accepts the full line with its times and payload.
            EXPECT_EQ(releasing.events[i].rfind(c.events[i], 0), 0u) << releasing.events[i];
        }
        EXPECT_EQ(errors, 0);
    }
}

TEST_F(SocketRyxConnectionTest, SamplesWithoutAPoolFailTheConnection) {
    connection.reset();
    socket = std::make_shared<ScriptedSocket>(reactor);
    // A connection may be built without a sample pool. Other objects need none, but the first
    // incoming sample then counts as a failure of the connection.
    connection = std::make_shared<SocketRyxConnection>(socket, buffers, nullptr);
    connection->setHandler(&handler);
    connection->setErrorHandler([this] { ++errors; });
    socket->feed(sample({.payload = "x"}));
    run();
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(capture.contains("This connection doesn't handle media samples"));
}

TEST_F(SocketRyxConnectionTest, RefusingHandlerGetsNothingMoreUntilItUnblocksThenTheSameSample) {
    const std::string first = sample({.track = 1, .payload = "first"});
    const std::string rest = control(4, 4) + sample({.track = 2, .payload = "second"});
    struct Case {
        const char* what;
        // The objects behind the held sample arrive in a later segment, so they
        // wait in the socket; otherwise the read that brought the sample took
        // them too, and they wait in the connection.
        bool restInALaterSegment;
    };
    const Case cases[] = {{"the rest waits in the socket", true},
                          {"the rest waits already received", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        // The assignment clears the stored unblock delegate along with the records, so the handler
        // is set again before the test relies on that delegate.
        handler = RecordingHandler();
        connection->setHandler(&handler);
        handler.refuse = true;
        if (c.restInALaterSegment) {
            socket->feedPiece(first);
            socket->feedPiece(rest);
        } else {
            socket->feed(first + rest);
        }
        run();
        ASSERT_EQ(handler.offered.size(), 1u);
        const MediaSample* held = handler.offered[0];
        EXPECT_TRUE(handler.events.empty());
        // Not reading is the back pressure: with no receive outstanding, unread data stays in the
        // socket and the peer is slowed down in the end.
        EXPECT_FALSE(socket->receivePending());
        if (c.restInALaterSegment) {
            EXPECT_GT(socket->unreadBytes(), 0u);
        }
        EXPECT_EQ(connection->receiveState(), SocketRyxConnection::ReceiveState::HeldSample);

        // Still refusing: offered the same sample again, and still nothing is read.
        ASSERT_TRUE(handler.unblock);
        handler.unblock();
        run();
        ASSERT_EQ(handler.offered.size(), 2u);
        // The connection keeps its own reference while a sample is held, so the renewed offer is
        // the same object and not a copy or the next sample.
        EXPECT_EQ(handler.offered[1], held);
        EXPECT_FALSE(socket->receivePending());
        EXPECT_TRUE(handler.events.empty());

        handler.refuse = false;
        handler.unblock();
        run();
        ASSERT_GE(handler.offered.size(), 3u);
        EXPECT_EQ(handler.offered[2], held);
        EXPECT_EQ(handler.events,
                  (std::vector<std::string>{"smpl 1 ts 0 t 0 s 0 end [first]", "ctrl 4/4",
                                            "smpl 2 ts 0 t 0 s 0 end [second]"}));
        // An unblock with nothing held is ignored.
        handler.unblock();
        run();
        EXPECT_EQ(handler.events.size(), 3u);
        EXPECT_TRUE(socket->receivePending());
        EXPECT_EQ(errors, 0);
    }
}

TEST_F(SocketRyxConnectionTest, SenderGetsOneSampleInFlightAndOneUnblockWhenItIsWritten) {
    Unblocks unblocks;
    connection->setUnblockCallback(unblocks.delegate());
    socket->holdSends(true);
    EXPECT_TRUE(connection->handleSample(outgoing(1, "payload")));
    // A refusal leaves the sample with the caller, who must offer it again after the unblock. Two
    // refusals in a row still earn a single unblock.
    EXPECT_FALSE(connection->handleSample(outgoing(1, "refused")));
    EXPECT_FALSE(connection->handleSample(outgoing(1, "refused again")));
    ryx::ControlMessage message;
    message.code = 5;
    // Control messages are not refused while a sample is in flight; they queue behind it.
    connection->handleControlMessage(message);
    // Header, payload, control message: one write each.
    for (int write = 0; write < 3; ++write) {
        run();
        // The check comes before each release. Passes 0 and 1 see the header and then the payload
        // still unwritten, so the count is 0. By pass 2 the payload is done and the sender is
        // unblocked, although the control message behind it has not been written yet.
        EXPECT_EQ(unblocks.count, write < 2 ? 0 : 1) << "after write " << write;
        socket->releaseSend();
    }
    run();
    EXPECT_EQ(unblocks.count, 1);
    WireSample expected{.track = 1, .mediaTimestamp = 9, .payload = "payload"};
    EXPECT_EQ(socket->takeWritten(), sample(expected) + control(5, 0));

    // Room again: the next sample is taken, and with no refusal no unblock follows.
    EXPECT_TRUE(connection->handleSample(outgoing(2, "")));
    run();
    // One release is enough for an empty sample, as there is no payload to write after the header.
    socket->releaseSend();
    run();
    EXPECT_EQ(unblocks.count, 1);
    EXPECT_EQ(socket->takeWritten(), sample({.track = 2, .mediaTimestamp = 9, .payload = ""}));
    EXPECT_TRUE(connection->handleSample(outgoing(2, "next")));
    EXPECT_EQ(errors, 0);
}

// Objects that wait behind a write leave together in the next one, as many as fit
// the byte cap; what the cap leaves out follows in the write after.
TEST_F(SocketRyxConnectionTest, ObjectsWaitingBehindAWriteAreGatheredUpToTheCap) {
    struct Case {
        const char* name;
        size_t objects;
        size_t parameterBytes;
        int expectedWrites;
    };
    const Case cases[] = {
        {"small objects", 40, 0, 2},
        {"objects past the cap", 6, 60000, 3},
    };
    for (const Case& c : cases) {
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        socket->holdSends(true);
        ryx::ControlMessage message;
        message.code = 3;
        if (c.parameterBytes > 0) {
            message.parameters["token"] = std::string(c.parameterBytes, 't');
        }
        ryx::ControlMessage first;
        first.code = 1;
        connection->handleControlMessage(first);
        for (size_t i = 0; i < c.objects; ++i) {
            connection->handleControlMessage(message);
        }
        int writes = 0;
        // Each pass lets the connection start its next write and then completes it. The bound of
        // 100 ends the loop if writes keep coming.
        for (run(); socket->sendPending() && writes < 100; run()) {
            socket->releaseSend();
            ++writes;
        }
        EXPECT_EQ(writes, c.expectedWrites) << c.name;
        std::string expected = control(1, 0);
        for (size_t i = 0; i < c.objects; ++i) {
            expected += c.parameterBytes > 0
                            ? control(3, 0, {{"token", std::string(c.parameterBytes, 't')}})
                            : control(3, 0);
        }
        EXPECT_EQ(socket->takeWritten(), expected) << c.name;
        EXPECT_EQ(errors, 0) << c.name;
    }
}

TEST_F(SocketRyxConnectionTest, OutgoingObjectThatCannotBeFramedIsRefusedAtTheCall) {
    ryx::ControlMessage tooLarge;
    // Parameter lengths are 2-byte fields, so 70000 exceeds the largest value, 65535, and the
    // message cannot be framed.
    tooLarge.parameters["token"] = std::string(70000, 't');
    EXPECT_THROW(connection->handleControlMessage(tooLarge), std::runtime_error);

    // A payload whose object length would not fit 32 bits; its partitions are
    // never touched, so they need no memory behind them.
    struct NoDeleter : BufferDeleter {
        void release(BufferHeader*) override {}
    } noDeleter;
    BufferHeader parts[2] = {};
    // Each size fits 32 bits, but 0x80000000 twice adds up to 4294967296, which a 32-bit sum would
    // turn into 0. The size has to be added up in a wider type. The headers live on the stack, so
    // the deleter does nothing when the chain is released.
    parts[0] = {&parts[1], &noDeleter, 0, 0, 0x80000000u};
    parts[1] = {nullptr, &noDeleter, 0, 0, 0x80000000u};
    EXPECT_THROW(connection->handleSample(samples->makeSample(1, BufferChain(&parts[0]))),
                 std::runtime_error);
    EXPECT_TRUE(capture.contains(
        "Cannot send a sample of 4294967296 bytes: its length needs more than 32 bits"));

    // Neither was queued, and the connection still sends.
    ryx::ControlMessage small;
    small.code = 1;
    connection->handleControlMessage(small);
    run();
    EXPECT_EQ(socket->takeWritten(), control(1, 0));
    // Acceptance shows that the sample refused above did not take the place of the one sample
    // allowed in flight.
    EXPECT_TRUE(connection->handleSample(outgoing(1, "ok")));
    EXPECT_EQ(errors, 0);
}

TEST_F(SocketRyxConnectionTest, PeerThatNeverTakesAWriteFailsTheConnectionAtTheQueueCap) {
    socket->holdSends(true);
    ryx::ControlMessage message;
    for (uint64_t i = 0; i < SocketRyxConnection::kMaxQueuedObjects; ++i) {
        connection->handleControlMessage(message);
    }
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(connection->isConnected());
    connection->handleControlMessage(message);
    // No run() comes before this check: passing the cap fails the connection inside the sending
    // call itself. That call returns normally, and the next one throws.
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(buffers->totalPartitions() - buffers->freePartitions(), 1u)
        << "only the chain the socket may still be writing is kept";
    EXPECT_THROW(connection->handleControlMessage(message), std::logic_error);
}

TEST_F(SocketRyxConnectionTest, FailedWriteFailsTheConnectionOnceAndEverySendThrows) {
    struct Case {
        const char* what;
        int error;
        size_t written;
    };
    // A write that reports no error but only 3 bytes, fewer than the 36-byte header, is treated as
    // a failure too; the rest is not retried.
    const Case cases[] = {{"write error", EPIPE, 0}, {"short write", 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(SocketAddress(inet::IPv4, "10.0.0.9", 443));
        errors = 0;
        Unblocks unblocks;
        connection->setUnblockCallback(unblocks.delegate());
        socket->failNextSend(c.error, c.written);
        EXPECT_TRUE(connection->handleSample(outgoing(1, "abc")));
        EXPECT_FALSE(connection->handleSample(outgoing(1, "def")));
        run();
        EXPECT_EQ(errors, 1);
        // The refused sender is not unblocked when the connection fails. It learns of the end
        // through the error handler, or from the exception on its next send.
        EXPECT_EQ(unblocks.count, 0);
        EXPECT_FALSE(connection->isConnected());
        const std::vector<std::function<void()>> sends = {
            [&] { connection->handleSample(outgoing(1, "x")); },
            [&] { connection->handleSampleAck({}); },
            [&] { connection->handleAudioInfoHeader({}); },
            [&] { connection->handleVideoInfoHeader({}); },
            [&] { connection->handleTrackHeader({}); },
            [&] { connection->handleSectionHeader({}); },
            [&] { connection->handleControlMessage({}); },
        };
        for (const auto& send : sends) {
            try {
                send();
                ADD_FAILURE() << "sent after the reset";
            } catch (const std::logic_error& e) {
                // A send after failure throws logic_error, while an object that cannot be framed
                // throws runtime_error on a working connection, so callers can tell the two apart.
                EXPECT_STREQ(e.what(), "Connection has been reset");
            }
        }
        run();
        EXPECT_EQ(errors, 1);
    }
}

TEST_F(SocketRyxConnectionTest, ReleasingTheConnectionCancelsTheSocketWithoutTheErrorHandler) {
    socket->holdSends(true);
    connection->handleSample(outgoing(1, "pending"));
    run();
    connection.reset();
    run();
    EXPECT_EQ(errors, 0);
    EXPECT_GE(socket->cancelCount(), 1);
    EXPECT_FALSE(socket->receivePending());
}

TEST_F(SocketRyxConnectionTest, LocalWhenThePeerIsALoopbackAddress) {
    struct Case {
        SocketAddress remote;
        bool local;
    };
    const Case cases[] = {
        {SocketAddress(inet::IPv4, "127.0.0.1", 9), true},
        {SocketAddress(inet::IPv4, "127.4.5.6", 9), true},
        {SocketAddress(inet::IPv6, "::1", 9), true},
        {SocketAddress(inet::IPv4, "10.0.0.9", 9), false},
    };
    for (const Case& c : cases) {
        open(c.remote);
        EXPECT_EQ(connection->isLocal(), c.local) << c.remote;
        EXPECT_EQ(connection->remoteAddress(), c.remote);
    }
}

// ---- Over real loopback TCP ----

class SocketRyxConnectionTcpTest : public ::testing::Test {
protected:
    SocketRyxConnectionTcpTest() {
        loop.runSync([&] {
            auto tcp = AsioSocketFactory(loop.reactor()).createSocket(inet::IPv4, inet::Stream, 0);
            tcp->connect(SocketAddress(inet::IPv4, "127.0.0.1", peer.port()),
                         makeDelegate<&SocketRyxConnectionTcpTest::onConnected>(this));
            // The callback builds the connection from this member, so it is set within the same
            // runSync call, while the loop thread is still busy here and cannot deliver the
            // connect result.
            socket = tcp;
        });
        // Fatal assertions cannot be used in a constructor, so a failed setup is only noted here
        // and each test begins by asserting that the connection exists.
        EXPECT_TRUE(peer.accept());
        EXPECT_TRUE(testing::waitOnLoop(loop, [&] { return connection != nullptr; }));
    }
    ~SocketRyxConnectionTcpTest() override {
        loop.runSync([&] {
            // The connection belongs to the loop thread and is released there. Draining the loop
            // afterwards lets callbacks already queued finish before the members they refer to are
            // destroyed.
            connection.reset();
            socket.reset();
        });
        testing::drainLoop(loop);
    }

    void onConnected(bool ok) {
        // A failed connect leaves the connection null, and the wait in the constructor then
        // reports it.
        if (ok) {
            connection = std::make_shared<SocketRyxConnection>(socket, buffers, samples);
            connection->setHandler(&handler);
            connection->setErrorHandler([this] { ++errors; });
            connection->setUnblockCallback(unblocks.delegate());
        }
    }
    MediaSamplePtr outgoing(size_t bytes) {
        // The payload bytes are left as allocated, so tests that send these samples compare sizes
        // and headers but not the contents.
        MediaSamplePtr s = samples->allocateSample(1, bytes);
        return s;
    }

    testing::BlockingTcpPeer peer;
    testing::ReactorThread loop;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
    RecordingHandler handler;
    Unblocks unblocks;
    int errors = 0;
    std::shared_ptr<AsyncSocket> socket;
    std::shared_ptr<SocketRyxConnection> connection;
};

TEST_F(SocketRyxConnectionTcpTest, ReadsObjectsSentOneByteAtATime) {
    ASSERT_TRUE(connection);
    const std::string stream = sample({.track = 2, .payload = std::string(3000, 'q')}) +
                               control(6, 1, {{"k", "v"}}) + videoInfo(2, 4, 3);
    ASSERT_TRUE(peer.send(stream, 1));
    // The handler runs on the loop thread, so its records are read there as well, both while
    // waiting and in the checks below.
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return handler.events.size() == 3; }));
    loop.runSync([&] {
        EXPECT_EQ(handler.events[0], "smpl 2 ts 0 t 0 s 0 end [" + std::string(3000, 'q') + "]");
        EXPECT_EQ(handler.events[1], "ctrl 6/1 k=v");
        EXPECT_EQ(handler.events[2], "vinf 2 4x3");
        EXPECT_TRUE(connection->isLocal());
        EXPECT_EQ(connection->remoteAddress(), SocketAddress(inet::IPv4, "127.0.0.1", peer.port()));
        EXPECT_EQ(errors, 0);
    });
}

TEST_F(SocketRyxConnectionTcpTest, PeerThatStopsReadingBlocksTheSenderUntilItDrains) {
    ASSERT_TRUE(connection);
    // Far more than the socket buffers of both ends hold, so the write stays
    // outstanding while the peer does not read.
    const size_t payload = 32u << 20;
    // Both start with the value that would fail the checks, so a body that did not run cannot pass
    // for a success.
    bool first = false;
    bool second = true;
    loop.runSync([&] {
        first = connection->handleSample(outgoing(payload));
        second = connection->handleSample(outgoing(16));
        ryx::ControlMessage message;
        message.code = 3;
        connection->handleControlMessage(message);
    });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    // The peer has not read, so the payload cannot all have gone: the sample is
    // still in flight and another is refused, with no unblock yet.
    bool refusedAgain = false;
    loop.runSync([&] { refusedAgain = !connection->handleSample(outgoing(16)); });
    EXPECT_TRUE(refusedAgain);
    loop.runSync([&] { EXPECT_EQ(unblocks.count, 0); });

    // The total is the 36-byte sample header, the payload and an 18-byte control message without
    // parameters. Reading it empties the path, which lets the outstanding write finish.
    const std::string received = peer.receive(36 + payload + 18, std::chrono::seconds(20));
    ASSERT_EQ(received.size(), 36 + payload + 18);
    EXPECT_EQ(received.substr(0, 8), std::string("smpl") + bigEndian(36 + payload, 4));
    EXPECT_EQ(received.substr(36 + payload), control(3, 0));
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return unblocks.count > 0; }));
    loop.runSync([&] {
        // Two samples were refused, yet there is one unblock for both.
        EXPECT_EQ(unblocks.count, 1);
        EXPECT_TRUE(connection->handleSample(outgoing(16)));
        EXPECT_EQ(errors, 0);
    });
    EXPECT_EQ(peer.receive(36 + 16).size(), 36u + 16u);
    // Still one: the last sample was accepted at once, so nobody was waiting when it had been
    // written.
    loop.runSync([&] { EXPECT_EQ(unblocks.count, 1); });
}

TEST_F(SocketRyxConnectionTcpTest, PeerCloseCallsTheErrorHandlerOnceAndSendsThenThrow) {
    ASSERT_TRUE(connection);
    // Ten of the message's 18 bytes are the full header and two body bytes, so the close lands in
    // the middle of an object and nothing may reach the handler.
    ASSERT_TRUE(peer.send(control(1, 1).substr(0, 10)));
    peer.close();
    ASSERT_TRUE(testing::waitOnLoop(loop, [&] { return errors > 0; }));
    // Whatever is still queued runs before the count is checked, so a second call of the error
    // handler would be seen.
    testing::drainLoop(loop);
    loop.runSync([&] {
        EXPECT_EQ(errors, 1);
        EXPECT_FALSE(connection->isConnected());
        EXPECT_TRUE(handler.events.empty());
        try {
            connection->handleControlMessage({});
            ADD_FAILURE() << "sent after the peer closed";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Connection has been reset");
        }
    });
}

}  // namespace
}  // namespace quorvel
