#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/random_source.h"
#include "http/auth/credentials.h"
#include "http/auth/web_client_auth_scheme.h"

namespace quorvel {

// HTTP Digest (RFC 7616 / 2617) with MD5 or MD5-sess and the quality of protection
// "auth" or none. Each session counts its requests and draws a fresh client nonce
// from the random source for each one.
class DigestClientAuthScheme : public WebClientAuthScheme {
public:
    // What a usable challenge said; texts are unquoted.
    struct Challenge {
        std::string realm;
        std::string nonce;
        std::string opaque;
        bool md5Sess = false;
        bool qopAuth = false;
    };

    class DigestAuthSession : public AuthSession {
    public:
        DigestAuthSession(std::shared_ptr<CredentialsProvider> credentialsProvider,
                          std::shared_ptr<RandomSource> randomSource, std::string rootUrl,
                          Challenge challenge, std::vector<std::string> domainUrls);
        // Signs the method and the URL's path and query; every value is quoted and
        // escaped where it is written.
        bool authorize(StringSection method, const std::string& url, std::string& value) override;
        void protectionSpace(std::vector<std::string>& urls) override { urls = domainUrls_; }

    private:
        std::shared_ptr<CredentialsProvider> credentialsProvider_;
        std::shared_ptr<RandomSource> randomSource_;
        std::string rootUrl_;
        Challenge challenge_;
        uint64_t nonceCount_ = 0;
        std::vector<std::string> domainUrls_;
    };

    // The request digest (RFC 2617 3.2.2.1) in lower-case hex; `nc` and `cnonce`
    // enter only with qop "auth".
    static std::string requestDigest(const Credentials& credentials, const Challenge& challenge,
                                     StringSection method, const std::string& uri,
                                     const std::string& nc, const std::string& cnonce);

    DigestClientAuthScheme(std::shared_ptr<CredentialsProvider> credentialsProvider,
                           std::shared_ptr<RandomSource> randomSource)
        : credentialsProvider_(std::move(credentialsProvider)),
          randomSource_(std::move(randomSource)) {}

    // Refuses challenges without a nonce, without "auth" among their qop values (when
    // they name any), or with an algorithm other than MD5 and MD5-sess. The session
    // protects the challenge's "domain" URLs on the challenged server (the whole
    // server when it names none).
    std::shared_ptr<AuthSession> createSession(const std::string& url,
                                               StringSection challenge) override;

private:
    std::shared_ptr<CredentialsProvider> credentialsProvider_;
    std::shared_ptr<RandomSource> randomSource_;
};

}  // namespace quorvel
