/*
 * Checks the session description text in both directions: exact output, a round trip, tolerated
 * variations and the ways of failing. Most tests run a table of cases through the writer or a
 * parser and name the failing case in the message. The failure tests keep two outcomes apart:
 * rejected lines return false and leave a log entry, while malformed fields and unusable
 * credentials throw.
 */
#include "p2p/ice/session_description.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/bad_format_error.h"
#include "tests/support/log_capture.h"

namespace quorvel::ice {
namespace {

// The section points into `text` and copies nothing, so the string must outlive the parse. A
// temporary made from a literal does, as it lasts to the end of the full expression.
StringSection section(const std::string& text) {
    return StringSection(text.data(), text.data() + text.size());
}

std::shared_ptr<Candidate> candidate(CandidateType type, const std::string& address, int port,
                                     uint32_t priority, const std::string& foundation) {
    // Chooses the family by the same colon rule as the parser, so written and read addresses can
    // be compared.
    const auto family = address.find(':') != std::string::npos ? inet::IPv6 : inet::IPv4;
    auto made = std::make_shared<Candidate>(type, SocketAddress(family, address, port));
    made->priority = priority;
    made->foundation = foundation;
    return made;
}

// These are the two credential lines exactly as the writer puts them, so the constant serves both
// as expected output and as valid input.
const std::string kCredentials = "userfrag=abcdefgh\npassword=0123456789abcdef01234567\n";

TEST(SessionDescriptionTest, WritesCandidatesCredentialsAndOfferedObfuscations) {
    const std::vector<std::shared_ptr<Candidate>> candidates = {
        candidate(CandidateType::Host, "192.168.1.10", 5000, 2130706431, "Zm9v"),
        candidate(CandidateType::ServerReflexive, "2001:db8::7", 6000, 1694498815, "YmFy"),
    };
    struct Case {
        std::vector<int> types;
        std::string lastLine;
    };
    // The first and third cases differ on purpose: no types means no line, but a lone 0 still
    // writes the key with an empty value. Type 7 has no name and is written as its number.
    const std::vector<Case> cases = {
        {{}, ""},
        {{1}, "obfuscate=pad32\n"},
        {{0}, "obfuscate=\n"},
        {{0, 1}, "obfuscate=pad32\n"},
        {{1, 7}, "obfuscate=pad32,7\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            writeSessionDescription(candidates, "abcdefgh", "0123456789abcdef01234567", c.types),
            "candidate=Zm9v 1 UDP 2130706431 192.168.1.10 5000 typ host\n"
            "candidate=YmFy 1 UDP 1694498815 2001:db8::7 6000 typ srflx\n" +
                kCredentials + c.lastLine);
    }
}

TEST(SessionDescriptionTest, WhatIsWrittenReadsBackTheSame) {
    // The values sit at the edges of their ranges: ports 1 and 65535, priorities 0 and 4294967295.
    // The foundation "b+/=" holds an '=' that must not be taken for the one after the key.
    const std::vector<std::shared_ptr<Candidate>> candidates = {
        candidate(CandidateType::Host, "10.0.0.1", 5000, 100, "a"),
        candidate(CandidateType::PeerReflexive, "fe80::1", 65535, 4294967295u, "b+/="),
        candidate(CandidateType::Relayed, "198.51.100.4", 1, 0, "c"),
    };
    const std::string text =
        writeSessionDescription(candidates, "abcdefgh", "0123456789abcdef01234567", {1});
    SessionDescription read;
    ASSERT_TRUE(parseSessionDescription(section(text), read, {}));
    ASSERT_EQ(read.candidates.size(), candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(read.candidates[i]->type, candidates[i]->type);
        EXPECT_EQ(read.candidates[i]->address.addressType(), candidates[i]->address.addressType());
        EXPECT_TRUE(read.candidates[i]->address.sameAddress(candidates[i]->address));
        EXPECT_EQ(read.candidates[i]->address.port(), candidates[i]->address.port());
        EXPECT_EQ(read.candidates[i]->priority, candidates[i]->priority);
        EXPECT_EQ(read.candidates[i]->foundation, candidates[i]->foundation);
        // The text carries no base, so a candidate that was read refers to none.
        EXPECT_TRUE(read.candidates[i]->base.expired());
    }
    EXPECT_EQ(read.ufrag, "abcdefgh");
    EXPECT_EQ(read.password, "0123456789abcdef01234567");
    EXPECT_EQ(read.obfuscationTypes, std::vector<int>{1});
}

TEST(SessionDescriptionTest, ToleratesCarriageReturnsBlankLinesSpacesAndUnknownKeys) {
    // One text gathers the variations: leading blank lines, spaces around '=', runs of spaces
    // between fields, "udp" in lower case, a ninth field, an unknown key and a last line without a
    // line feed.
    const std::string text =
        "\r\n  candidate = 1  1 udp   100 10.0.0.2  5000 typ host extra\r\n\r\n"
        "future=anything\r\nuserfrag = abcd \r\npassword=0123456789abcdefghijkl\r\n"
        "obfuscate= PAD32 ,none, rot13\nobfuscate=pad32";
    SessionDescription read;
    ASSERT_TRUE(parseSessionDescription(section(text), read, {}));
    ASSERT_EQ(read.candidates.size(), 1u);
    EXPECT_EQ(read.candidates[0]->type, CandidateType::Host);
    EXPECT_EQ(read.candidates[0]->priority, 100u);
    EXPECT_EQ(read.candidates[0]->address.port(), 5000);
    EXPECT_EQ(read.ufrag, "abcd");
    EXPECT_EQ(read.obfuscationTypes, (std::vector<int>{1, 1}));
}

TEST(SessionDescriptionTest, LocalNamesResolveThroughTheTable) {
    // The table entry has port 0, so the 7000 expected below can only come from the candidate
    // line.
    const NameTable names = {{"cam.local", SocketAddress(inet::IPv4, "10.1.2.3", 0)}};
    const auto read = parseCandidateLine(section("f 1 UDP 9 cam.local 7000 typ host"), names);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->address.addressString(), "10.1.2.3");
    EXPECT_EQ(read->address.port(), 7000);
}

TEST(SessionDescriptionTest, RejectedLinesFailTheDescription) {
    struct Case {
        std::string line;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"candidate=1 1 TCP 100 10.0.0.1 5000 typ host", "Invalid candidate line: '"},
        {"candidate=1 2 UDP 100 10.0.0.1 5000 typ host", "Invalid candidate line: '"},
        {"candidate=1 1 UDP 100 10.0.0.1 5000 type host", "Invalid candidate line: '"},
        {"candidate=1 1 UDP 100 10.0.0.1 5000 typ", "Candidate type string is empty: '"},
        {"candidate=1 1 UDP 100 printer.local 5000 typ host",
         "No address for name printer.local, ignoring candidate"},
        {"userfrag=", "Empty user frag line"},
        {"password= ", "Empty password line"},
        {"just some words", "ICE session line has no '=' char: 'just some words'"},
    };
    for (const auto& c : cases) {
        // The name must match the parser's logger. The capture is made anew for each case, before
        // the parse whose messages it is to hold.
        testing::LogCapture log("iceformat");
        SessionDescription read;
        // Valid credentials follow the bad line, so a false result comes from that line and not
        // from missing credentials, which would throw. They also show that reading stopped: the
        // user fragment must still be empty.
        const std::string text = c.line + "\n" + kCredentials;
        EXPECT_FALSE(parseSessionDescription(section(text), read, {})) << c.line;
        bool logged = false;
        for (const auto& line : log.texts()) {
            // A substring is enough, since several messages go on with the text of the line.
            logged = logged || line.find(c.log) != std::string::npos;
        }
        EXPECT_TRUE(logged) << c.line;
        EXPECT_TRUE(read.ufrag.empty()) << "lines after a rejected one are not read: " << c.line;
    }
}

TEST(SessionDescriptionTest, MalformedFieldsThrow) {
    struct Case {
        std::string value;
        std::string message;
    };
    // 4294967296 is one more than 32 bits hold and fails as a number. 65536 is a proper number and
    // fails only at the port limit, with the same message.
    const std::vector<Case> cases = {
        {"1 1 UDP 100 10.0.0.1 5000 typ host2", "Invalid candidate type"},
        {"1 1 UDP 100 10.0.0.1 50a0 typ host", "Badly formatted number field"},
        {"1 1 UDP -1 10.0.0.1 5000 typ host", "Badly formatted number field"},
        {"1 1 UDP 4294967296 10.0.0.1 5000 typ host", "Badly formatted number field"},
        {"1 1 UDP 100 10.0.0.1 65536 typ host", "Badly formatted number field"},
    };
    for (const auto& c : cases) {
        try {
            parseCandidateLine(section(c.value), {});
            // Reached only when nothing was thrown; without it a value that parses would pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << c.value;
        } catch (const BadFormatError& error) {
            EXPECT_EQ(error.what(), c.message) << c.value;
        }
    }
    // The numeric address text is refused with a different exception type from the other fields,
    // so it stands outside the table.
    EXPECT_THROW(parseCandidateLine(section("1 1 UDP 100 10.0.0.300 5000 typ host"), {}),
                 std::invalid_argument);
}

TEST(SessionDescriptionTest, CredentialsAChecksCannotCarryAreRefusedWhenParsed) {
    // Both strings are exactly as long as allowed. The last two refused texts lengthen one of them
    // by a single character and leave the other at its limit, so each limit is tested alone; the
    // accepted text at the end uses both unchanged.
    const std::string ufrag(kMaxRemoteUfragLength, 'u');
    const std::string password(kMaxRemotePasswordLength, 'p');
    const std::vector<std::string> refused = {
        "",
        "candidate=1 1 UDP 100 10.0.0.1 5000 typ host\n",
        "userfrag=abcd\n",
        "password=0123456789abcdefghijkl\n",
        "userfrag=" + ufrag + "u\npassword=" + password + "\n",
        "userfrag=" + ufrag + "\npassword=" + password + "p\n",
    };
    for (const auto& text : refused) {
        SessionDescription read;
        EXPECT_THROW(parseSessionDescription(section(text), read, {}), BadFormatError) << text;
    }
    SessionDescription longest;
    const std::string fits = "userfrag=" + ufrag + "\npassword=" + password + "\n";
    EXPECT_TRUE(parseSessionDescription(section(fits), longest, {}));
}

TEST(SessionDescriptionTest, ObfuscationNamesInAnyCaseAndNothingElse) {
    struct Case {
        std::string text;
        bool known;
        int type;
    };
    // "pad3" and "pad322" are one character short and one too long, which a prefix comparison
    // would let through. The type given for unknown names is not compared.
    const std::vector<Case> cases = {
        {"none", true, 0},  {"NONE", true, 0},    {"Pad32", true, 1},
        {"pad3", false, 0}, {"pad322", false, 0}, {"", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a parser that returned true without setting the
        // type would be noticed.
        int type = -1;
        EXPECT_EQ(parseObfuscationType(section(c.text), type), c.known) << c.text;
        if (c.known) {
            EXPECT_EQ(type, c.type) << c.text;
        }
    }
    EXPECT_EQ(obfuscationTypeText(0), "none");
    EXPECT_EQ(obfuscationTypeText(5), "5");
}

}  // namespace
}  // namespace quorvel::ice
