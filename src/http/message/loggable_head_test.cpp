#include "http/message/loggable_head.h"

#include <string>

#include <gtest/gtest.h>

#include "http/message/message_headers.h"
#include "http/message/section_of.h"

namespace quorvel {
namespace {

TEST(LoggableHead, HidesCredentialsHandshakeKeysAndUrlSecrets) {
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"Authorization", "Basic SECRET", "<hidden>"},
        {"Cookie", "sid=SECRET", "<hidden>"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==", "<hidden>"},
        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==", "<hidden>"},
        {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "<hidden>"},
        {"WWW-Authenticate", "Digest realm=\"SECRET\", nonce=\"SECRET\"", "<hidden>"},
        {"Proxy-Authenticate", "Basic realm=\"SECRET\"", "<hidden>"},
        {"Authentication-Info", "rspauth=\"SECRET\", nextnonce=\"SECRET\"", "<hidden>"},
        {"X-Session-ID", "SECRET", "<hidden>"},
        {"x-session-id", "SECRET", "<hidden>"},
        {"Location", "https://user:SECRET@host/next?token=SECRET&page",
         "https://host/next?token=&page"},
        {"location", "/relative?code=SECRET", "/relative?code="},
        {"Location", "/plain/path", "/plain/path"},
        {"Sec-WebSocket-Protocol", "chat", "chat"},
        {"Upgrade", "websocket", "websocket"},
    };
    for (const Case& c : cases) {
        for (const bool request : {true, false}) {
            MessageHeaders head =
                request
                    ? MessageHeaders(sectionOf("GET"), sectionOf("/ws"), sectionOf("HTTP/1.1"))
                    : MessageHeaders(101, sectionOf("Switching Protocols"), sectionOf("HTTP/1.1"));
            head.addField(sectionOf(c.name), sectionOf(c.value));
            const std::string text = loggableHead(head);
            EXPECT_NE(text.find(std::string("\r\n") + c.name + ": " + c.shown + "\r\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        }
    }
}

TEST(LoggableHead, HidesFieldsNamedForMaskingFromThenOn) {
    const auto shown = [](const char* name) {
        MessageHeaders head(sectionOf("GET"), sectionOf("/api"), sectionOf("HTTP/1.1"));
        head.addField(sectionOf(name), sectionOf("SECRET"));
        head.addField(sectionOf("X-Other"), sectionOf("plain"));
        return loggableHead(head);
    };
    EXPECT_NE(shown("X-Host-Ticket").find("X-Host-Ticket: SECRET"), std::string::npos);
    maskFieldInLogs("x-host-ticket");
    maskFieldInLogs("X-HOST-TICKET");
    for (const char* name : {"X-Host-Ticket", "x-host-ticket"}) {
        const std::string text = shown(name);
        EXPECT_NE(text.find(std::string(name) + ": <hidden>\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Other: plain\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quorvel
