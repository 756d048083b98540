/*
 * Answers HTTP Basic challenges: createSession() takes the realm from the challenge and the server
 * root from the URL, and the session it returns asks the shared provider for credentials at each
 * authorize() call, so it stores none itself.
 */
#include "http/auth/basic_client_auth_scheme.h"

#include "http/message/lexical.h"
#include "http/message/parameter_list.h"
#include "http/message/uri.h"

namespace quorvel {

BasicClientAuthScheme::BasicAuthSession::BasicAuthSession(
    std::shared_ptr<CredentialsProvider> credentialsProvider, std::string rootUrl,
    std::string realm)
    : credentialsProvider_(std::move(credentialsProvider)),
      rootUrl_(std::move(rootUrl)),
      realm_(std::move(realm)) {}

bool BasicClientAuthScheme::BasicAuthSession::authorize(StringSection, const std::string& url,
                                                        std::string& value) {
    Credentials credentials;
    if (!credentialsProvider_->getCredentials(url, realm_, credentials)) {
        // Leaves value as the caller passed it.
        return false;
    }
    value = makeBasicAuthorization(credentials);
    return true;
}

void BasicClientAuthScheme::BasicAuthSession::protectionSpace(std::vector<std::string>& urls) {
    urls = {rootUrl_};
}

std::shared_ptr<WebClientAuthScheme::AuthSession> BasicClientAuthScheme::createSession(
    const std::string& url, StringSection challenge) {
    // Takes the scheme word off challenge, so the loop below sees just the parameters.
    if (!equalsIgnoreCase(splitAtChar(challenge, ' ', true), "basic")) {
        return nullptr;
    }
    std::string realm;
    StringSection name;
    std::string value;
    while (nextParameter(challenge, name, value, ',', true)) {
        if (equalsIgnoreCase(name, "realm")) {
            // If the realm is repeated, the last one counts.
            realm = value;
        }
    }
    if (realm.empty()) {
        return nullptr;
    }
    const Uri uri(url);
    return std::make_shared<BasicAuthSession>(
        credentialsProvider_, makeUrl(uri.scheme(), uri.authority(), StringSection()),
        std::move(realm));
}

}  // namespace quorvel
