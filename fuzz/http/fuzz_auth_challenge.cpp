/*
 * Offers the input as a challenge to a client authenticator that knows Digest and Basic and holds
 * one fixed user. If the challenge is taken, it builds the authorization value for a GET of the
 * same URL. No result is compared, so a run fails only by a crash, a sanitizer report or an
 * escaping exception.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/pseudo_random_source.h"
#include "fuzz/fuzz_text.h"
#include "http/auth/basic_client_auth_scheme.h"
#include "http/auth/digest_client_auth_scheme.h"
#include "http/auth/scheme_client_authenticator.h"

using namespace quorvel;

// Input: one WWW-Authenticate value for a fixed URL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    auto provider = std::make_shared<SingleUserCredentialsProvider>("user", "password");
    SchemeClientAuthenticator authenticator;
    authenticator.addScheme(
        std::make_shared<DigestClientAuthScheme>(provider, std::make_shared<PseudoRandomSource>()));
    authenticator.addScheme(std::make_shared<BasicClientAuthScheme>(provider));
    const std::string url = "http://camera.example:8080/dir/page?x=1";
    if (authenticator.challenge(url, StringSection(text, text + size))) {
        std::string value;
        authenticator.authorize(fuzz::literal("GET"), url, value);
    }
    return 0;
}
