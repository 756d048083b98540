/*
 * Parses the input as a proxy's reply and checks that the outcome agrees with the bytes and with
 * the parsed head. Only a Challenge outcome goes on to the authenticator, which is set up with
 * Digest and Basic for one fixed user.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/pseudo_random_source.h"
#include "fuzz/fuzz_text.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"
#include "http/client/connect_reply.h"
#include "http/client/net_http_connector.h"
#include "http/message/http_constants.h"

using namespace quorvel;

// Input: the bytes a proxy sends back for CONNECT, as far as the connector's reply
// buffer holds them. A complete head is parsed; a 407's challenges are answered.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const size_t held = std::min(size, NetHttpConnector::kReplyBufferBytes);
    const StringSection received(text, text + held);
    const ConnectReply reply = parseConnectReply(received);
    const bool complete = received.find("\r\n\r\n") != StringSection::npos;
    // Incomplete must be reported exactly when the blank line is missing, so equal truth values
    // are the failure. For "HTTP/1.1 407 X\r\n" alone, complete is false and every outcome but
    // Incomplete traps.
    if ((reply.outcome == ConnectReply::Outcome::Incomplete) == complete) {
        __builtin_trap();
    }
    const bool parsed = reply.outcome == ConnectReply::Outcome::Tunnel ||
                        reply.outcome == ConnectReply::Outcome::Challenge ||
                        reply.outcome == ConnectReply::Outcome::Refused;
    // These three outcomes must come with a valid head and all others without one; the loop below
    // relies on that when it reads fields.
    if (parsed != reply.head.isValid()) {
        __builtin_trap();
    }
    if (reply.outcome != ConnectReply::Outcome::Challenge) {
        return 0;
    }
    auto provider = std::make_shared<SingleUserCredentialsProvider>("user", "password");
    SchemeClientAuthenticator authenticator;
    authenticator.addScheme(
        std::make_shared<DigestClientAuthScheme>(provider, std::make_shared<PseudoRandomSource>()));
    authenticator.addScheme(std::make_shared<BasicClientAuthScheme>(provider));
    const std::string proxyUrl = "http://127.0.0.1:3128/";
    // A reply may carry several challenges; they are tried in order until one is taken, and the
    // rest are not offered.
    for (const StringSection challenge : fieldValues(reply.head, httpheader::ProxyAuthenticate)) {
        if (authenticator.challenge(proxyUrl, challenge)) {
            std::string value;
            authenticator.authorize(fuzz::literal("CONNECT"), proxyUrl, value);
            break;
        }
    }
    return 0;
}
