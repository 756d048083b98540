/*
 * Sends challenges to the schemes and requests to the sessions that came of them. challenge()
 * takes the first session a scheme makes and stores it under every URL of its protection space;
 * authorize() looks one up by URL and lets it write the value. Entries for several URLs point to
 * the same session, so they share its state, such as the nonce count of Digest.
 */
#include "http/auth/scheme_client_authenticator.h"

#include "foundation/log/logger.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

const Logger logger("schemeauthenticator");

// The scheme's name only: a challenge's parameters (realm, nonce, opaque) are the
// device's and stay out of the log.
std::string schemeOf(StringSection challenge) {
    // "Digest realm=..." gives "Digest". Without a space find() returns npos and the whole text is
    // kept.
    const std::string text = challenge.str();
    return text.substr(0, text.find(' '));
}

}  // namespace

void SchemeClientAuthenticator::addScheme(std::shared_ptr<WebClientAuthScheme> scheme) {
    schemes_.push_back(std::move(scheme));
}

bool SchemeClientAuthenticator::challenge(const std::string& url, StringSection challenge) {
    std::shared_ptr<WebClientAuthScheme::AuthSession> session;
    for (const auto& scheme : schemes_) {
        // Spares building both strings when debug logging is off.
        if (logger.isEnabled(log::Debug)) {
            logf(logger, log::Debug, "Challenging %s - %s", loggableUrl(url), schemeOf(challenge));
        }
        session = scheme->createSession(url, challenge);
        if (session) {
            break;
        }
    }
    if (!session) {
        logf(logger, log::Debug, "No session found");
        return false;
    }
    std::vector<std::string> urls;
    session->protectionSpace(urls);
    for (const auto& protectedUrl : urls) {
        addSession(protectedUrl, session);
    }
    return true;
}

bool SchemeClientAuthenticator::authorize(StringSection method, const std::string& url,
                                          std::string& value) {
    const auto session = findSession(url);
    if (!session) {
        logf(logger, log::Debug, "No session found");
        return false;
    }
    return session->authorize(method, url, value);
}

void SchemeClientAuthenticator::addSession(
    const std::string& url, std::shared_ptr<WebClientAuthScheme::AuthSession> session) {
    if (logger.isEnabled(log::Debug)) {
        logf(logger, log::Debug, "Adding session %s", loggableUrl(url));
    }
    const std::string key = Uri(url).authority().str();
    const auto [first, last] = sessions_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        // Needs the identical URL. Other URLs of the same authority keep their entries, which is
        // why the map allows equal keys.
        if (it->second.url == url) {
            it->second.session = std::move(session);
            logf(logger, log::Debug, "Updating existing entry");
            return;
        }
    }
    logf(logger, log::Debug, "No auth state found");
    // The hint places the entry after its equals, keeping the insertion order findSession relies
    // on.
    sessions_.insert(last, {key, SessionInfo{url, std::move(session)}});
}

std::shared_ptr<WebClientAuthScheme::AuthSession> SchemeClientAuthenticator::findSession(
    const std::string& url) const {
    logf(logger, log::Debug, "Finding session");
    const auto [first, last] = sessions_.equal_range(Uri(url).authority().str());
    for (auto it = first; it != last; ++it) {
        if (url.starts_with(it->second.url)) {
            return it->second.session;
        }
    }
    return nullptr;
}

}  // namespace quorvel
