// The device's web side on its own: the element reader that cuts long-poll bodies
// and device streams, and what the server answers to requests it does not serve.

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/web_element_reader.h"

namespace quorvel::testing::device {
namespace {

// The length belongs in the header but is known only once the body is there, so the object is
// begun, filled and then finished from its start position.
Bytes object(const std::string& tag, size_t bodyBytes) {
    Bytes bytes;
    WireWriter writer(bytes);
    const size_t start = writer.beginObject(tag);
    bytes.resize(bytes.size() + bodyBytes, 0x5A);
    writer.finishObject(start);
    return bytes;
}

// The prefix is four bytes, the mark, two zeros and the channel, and stands before the object
// without being counted in its length.
Bytes withChannel(uint8_t channel, const Bytes& inner) {
    Bytes bytes{WebElementReader::kPrefixMark, 0, 0, channel};
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    return bytes;
}

// Feeds one stream of three elements, prefixed, bare and prefixed again, in pieces of several
// sizes. Pieces of 1 split every field, pieces of 3 do not line up with the 4-byte fields, and a
// first piece of 11 ends one byte short of the 12 that prefix and header take.
TEST(WebElementReaderTest, CutsPrefixedAndBareElementsWhateverThePieces) {
    Bytes stream = withChannel(7, object("ctrl", 20));
    const Bytes bare = object("noop", 0);
    stream.insert(stream.end(), bare.begin(), bare.end());
    const Bytes last = withChannel(255, object("sack", 6));
    stream.insert(stream.end(), last.begin(), last.end());
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{11}, stream.size()}) {
        SCOPED_TRACE(piece);
        WebElementReader reader(true);
        std::vector<WebElementReader::Element> elements;
        for (size_t at = 0; at < stream.size(); at += piece) {
            // The last piece is cut to what is left, as the stream need not be a multiple of the
            // piece size.
            ASSERT_TRUE(
                reader.feed(stream.data() + at, std::min(piece, stream.size() - at), elements));
        }
        ASSERT_EQ(elements.size(), 3u);
        EXPECT_EQ(elements[0].channel, 7);
        // The object comes back without its prefix; a bare element is reported as channel 0.
        EXPECT_EQ(elements[0].object, object("ctrl", 20));
        EXPECT_EQ(elements[1].channel, 0);
        EXPECT_EQ(elements[1].object, bare);
        EXPECT_EQ(elements[2].channel, 255);
        // Nothing may be left over, or a byte was counted to no element.
        EXPECT_EQ(reader.pending(), 0u);
    }
    // Without prefixes a '$' is only the first letter of a type.
    WebElementReader plain(false);
    std::vector<WebElementReader::Element> elements;
    const Bytes dollar = object("$abc", 2);
    ASSERT_TRUE(plain.feed(dollar.data(), dollar.size(), elements));
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].object, dollar);
}

// A header is 8 bytes, four letters and a four-byte length that counts the header too, so 7 is the
// largest length that is too small. One above kMaxObjectLength tests the other end.
TEST(WebElementReaderTest, ALengthBelowTheHeaderOrOverTheLimitFailsTheStreamForGood) {
    for (const uint64_t length :
         {uint64_t{0}, uint64_t{7}, uint64_t{WebElementReader::kMaxObjectLength + 1}}) {
        SCOPED_TRACE(length);
        Bytes element{WebElementReader::kPrefixMark, 0, 0, 1, 'c', 't', 'r', 'l'};
        // Writes the length with its highest byte first: 7 becomes 0, 0, 0, 7.
        for (int shift = 24; shift >= 0; shift -= 8) {
            element.push_back(static_cast<uint8_t>(length >> shift));
        }
        WebElementReader reader(true);
        std::vector<WebElementReader::Element> elements;
        // Only prefix and header are fed, so the reader has to refuse on the length itself,
        // without waiting for a body.
        EXPECT_FALSE(reader.feed(element.data(), element.size(), elements));
        EXPECT_EQ(reader.state(), WebElementReader::State::Failed);
        EXPECT_NE(reader.error().find("in state Header"), std::string::npos) << reader.error();
        // After a bad length there is no telling where the next element starts, so even a
        // well-formed one must be refused.
        const Bytes good = withChannel(1, object("ctrl", 4));
        EXPECT_FALSE(reader.feed(good.data(), good.size(), elements));
        EXPECT_TRUE(elements.empty());
    }
}

// The status line of the answer to `request`, sent on a fresh connection.
std::string statusOf(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that stays silent ends the read after 5 seconds, and the test fails on an
    // incomplete answer instead of hanging.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[512];
        // The search covers all that has arrived so far, since the line end may be split between
        // two reads.
        while (answer.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // Without a line end find() gives npos and substr() returns all there is, which is empty when
    // the connection failed.
    return answer.substr(0, answer.find("\r\n"));
}

TEST(DeviceWebServerTest, AnswersWhatItDoesNotServeWithoutOpeningASession) {
    // Declared before the web server, so that it is destroyed after it: the server's destructor
    // needs the device.
    DeviceSimulator device;
    DeviceWebServer web(device);
    // A full set of upgrade headers, so that the 404 is due to the path "/ws/" without a service
    // name.
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The DELETE case carries a valid id because the id is checked before the method; with a bad
    // one it would get 400, not 405.
    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"no session id", "GET /streaming HTTP/1.1\r\nHost: d\r\n\r\n", "HTTP/1.1 400"},
        {"short session id", "GET /streaming?sessid=abc HTTP/1.1\r\nHost: d\r\n\r\n",
         "HTTP/1.1 400"},
        {"capitals",
         "GET /streaming?sessid=" + std::string(32, 'A') + " HTTP/1.1\r\nHost: d\r\n\r\n",
         "HTTP/1.1 400"},
        {"another method",
         "DELETE /streaming?sessid=" + std::string(32, 'a') + " HTTP/1.1\r\nHost: d\r\n\r\n",
         "HTTP/1.1 405"},
        {"another path", "GET /other HTTP/1.1\r\nHost: d\r\n\r\n", "HTTP/1.1 404"},
        {"upgrade without a service", "GET /ws/ HTTP/1.1\r\nHost: d\r\n" + upgrade + "\r\n",
         "HTTP/1.1 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the start is compared, so the reason text is free. The request is sent a second
        // time only when the check fails, for the message.
        EXPECT_EQ(statusOf(web.port(), c.request).rfind(c.status, 0), 0u)
            << statusOf(web.port(), c.request);
    }
    // sessionFor() logs "session 1 opened" and the like for a new session, so no line may begin
    // that way.
    for (const std::string& line : web.log().lines()) {
        EXPECT_NE(line.rfind("session ", 0), 0u) << line;
    }
    EXPECT_EQ(device.connectionCount(), 0u);
}

}  // namespace
}  // namespace quorvel::testing::device
