#pragma once

#include <memory>

#include "http/auth/credentials.h"
#include "http/auth/web_client_auth_scheme.h"

namespace quorvel {

// HTTP Basic: a session per realm that covers the whole server.
class BasicClientAuthScheme : public WebClientAuthScheme {
public:
    class BasicAuthSession : public AuthSession {
    public:
        BasicAuthSession(std::shared_ptr<CredentialsProvider> credentialsProvider,
                         std::string rootUrl, std::string realm);
        // The method is not signed: the value is the same for every request.
        bool authorize(StringSection method, const std::string& url, std::string& value) override;
        // The root URL only.
        void protectionSpace(std::vector<std::string>& urls) override;

    private:
        std::shared_ptr<CredentialsProvider> credentialsProvider_;
        std::string rootUrl_;
        std::string realm_;
    };

    explicit BasicClientAuthScheme(std::shared_ptr<CredentialsProvider> credentialsProvider)
        : credentialsProvider_(std::move(credentialsProvider)) {}

    // Needs the word "basic" (any case) and a non-empty realm.
    std::shared_ptr<AuthSession> createSession(const std::string& url,
                                               StringSection challenge) override;

private:
    std::shared_ptr<CredentialsProvider> credentialsProvider_;
};

}  // namespace quorvel
