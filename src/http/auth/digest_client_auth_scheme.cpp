/*
 * Turns a Digest challenge into a session and computes the hashed answer for each request.
 * createSession reads the parameters, refuses what requestDigest cannot answer and works out the
 * URLs the session covers. The session keeps the challenge; each authorize call asks the provider
 * for credentials, raises the nonce count, draws a client nonce and hands everything to
 * requestDigest. The count belongs to the server's nonce, so requests answering the same challenge
 * must share one session, and a new challenge starts a new session from zero.
 */
#include "http/auth/digest_client_auth_scheme.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "foundation/base/hex.h"
#include "foundation/base/md5.h"
#include "http/message/lexical.h"
#include "http/message/parameter_list.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

// Hashes the pieces as if they were joined, without building the joined string. finalize() has to
// run before hexOf or viewOf reads the digest.
Md5 md5Of(std::initializer_list<std::string_view> pieces) {
    Md5 md5;
    for (const auto piece : pieces) {
        md5.update(piece.data(), piece.data() + piece.size());
    }
    md5.finalize();
    return md5;
}

std::string hexOf(const Md5& md5) {
    return toHex(md5.digestBegin(), md5.digestEnd());
}

// Raw digest bytes rather than hex text. The view points into `md5`, which must outlive it.
std::string_view viewOf(const Md5& md5) {
    return {reinterpret_cast<const char*>(md5.digestBegin()), md5.digestSize()};
}

// Compares whole tokens, so "auth-int" alone does not count as "auth"; in "auth-int,auth" the
// second token gives true.
bool offersAuth(const std::string& qop) {
    StringSection tokens(qop, 0);
    while (!tokens.empty()) {
        const StringSection token = splitAtChar(tokens, ',', true);
        if (token.empty()) {
            return false;
        }
        if (token == "auth") {
            return true;
        }
    }
    return false;
}

// RFC 7616: the domain is a space-separated list of URIs. Entries that resolve to
// another server are dropped, so one server's challenge cannot send our answers to
// another.
std::vector<std::string> domainUrlsOf(const std::string& domain, const std::string& rootUrl) {
    if (domain.empty()) {
        return {rootUrl};
    }
    const Uri root(rootUrl);
    std::vector<std::string> urls;
    StringSection entries(domain, 0);
    while (!entries.empty()) {
        const StringSection entry = splitAtDelimiter(entries, " \t", true, false);
        if (entry.empty()) {
            continue;
        }
        std::string url = resolveUrl(rootUrl, entry);
        const Uri resolved(url);
        if (resolved.scheme().view() == root.scheme().view() &&
            resolved.authority().view() == root.authority().view()) {
            urls.push_back(std::move(url));
        }
    }
    return urls;
}

}  // namespace

std::shared_ptr<WebClientAuthScheme::AuthSession> DigestClientAuthScheme::createSession(
    const std::string& url, StringSection challenge) {
    // The split also moves `challenge` past the scheme name, so the parameter loop below starts at
    // the first parameter.
    if (!equalsIgnoreCase(splitAtChar(challenge, ' ', true), "digest")) {
        return nullptr;
    }
    Challenge parsed;
    std::string domain;
    std::string qop;
    // Stays in force when the challenge names no algorithm, which Digest defines as MD5.
    std::string algorithm = "MD5";
    // Tells a missing qop from one without "auth". Missing means the older digest without nc and
    // cnonce; present but unusable, even empty, means refusal.
    bool hasQop = false;
    StringSection name;
    std::string value;
    // Unknown parameters are skipped, and a repeated one overwrites the earlier value.
    while (nextParameter(challenge, name, value, ',', true)) {
        if (equalsIgnoreCase(name, "realm")) {
            parsed.realm = value;
        } else if (equalsIgnoreCase(name, "domain")) {
            domain = value;
        } else if (equalsIgnoreCase(name, "nonce")) {
            parsed.nonce = value;
        } else if (equalsIgnoreCase(name, "opaque")) {
            parsed.opaque = value;
        } else if (equalsIgnoreCase(name, "qop")) {
            qop = value;
            hasQop = true;
        } else if (equalsIgnoreCase(name, "algorithm")) {
            algorithm = value;
        }
    }
    const StringSection algorithmName(algorithm, 0);
    parsed.md5Sess = equalsIgnoreCase(algorithmName, "md5-sess");
    parsed.qopAuth = hasQop && offersAuth(qop);
    // Null lets the authenticator offer the challenge to its next scheme. An algorithm of
    // "SHA-256" or a qop of just "auth-int" ends here.
    if ((!parsed.md5Sess && !equalsIgnoreCase(algorithmName, "md5")) ||
        (hasQop && !parsed.qopAuth) || parsed.nonce.empty()) {
        return nullptr;
    }
    const Uri uri(url);
    std::string rootUrl = makeUrl(uri.scheme(), uri.authority(), StringSection());
    auto domainUrls = domainUrlsOf(domain, rootUrl);
    return std::make_shared<DigestAuthSession>(credentialsProvider_, randomSource_,
                                               std::move(rootUrl), std::move(parsed),
                                               std::move(domainUrls));
}

std::string DigestClientAuthScheme::requestDigest(const Credentials& credentials,
                                                  const Challenge& challenge, StringSection method,
                                                  const std::string& uri, const std::string& nc,
                                                  const std::string& cnonce) {
    const std::string& nonce = challenge.nonce;
    // The server repeats this calculation, so the order of the pieces, the colons and the case of
    // the hex digits must match exactly.
    const Md5 secret =
        md5Of({credentials.userName, ":", challenge.realm, ":", credentials.password});
    const std::string ha1 =
        challenge.md5Sess ? hexOf(md5Of({viewOf(secret), ":", nonce, ":", cnonce})) : hexOf(secret);
    const std::string ha2 = hexOf(md5Of({method.view(), ":", uri}));
    if (challenge.qopAuth) {
        return hexOf(md5Of({ha1, ":", nonce, ":", nc, ":", cnonce, ":", "auth", ":", ha2}));
    }
    return hexOf(md5Of({ha1, ":", nonce, ":", ha2}));
}

DigestClientAuthScheme::DigestAuthSession::DigestAuthSession(
    std::shared_ptr<CredentialsProvider> credentialsProvider,
    std::shared_ptr<RandomSource> randomSource, std::string rootUrl, Challenge challenge,
    std::vector<std::string> domainUrls)
    : credentialsProvider_(std::move(credentialsProvider)),
      randomSource_(std::move(randomSource)),
      rootUrl_(std::move(rootUrl)),
      challenge_(std::move(challenge)),
      domainUrls_(std::move(domainUrls)) {}

bool DigestClientAuthScheme::DigestAuthSession::authorize(StringSection method,
                                                          const std::string& url,
                                                          std::string& value) {
    Credentials credentials;
    // Asked before anything changes, so a refusal uses up no nonce count and leaves `value` alone.
    if (!credentialsProvider_->getCredentials(url, challenge_.realm, credentials)) {
        return false;
    }
    const Uri target(url);
    const std::string uri = target.pathAndQuery().empty() ? "/" : target.pathAndQuery().str();
    // Raised before use, so the first answer carries 1. A server may treat a count it has already
    // seen for this nonce as a replay.
    ++nonceCount_;
    // Eight random bytes become a client nonce of 16 hex characters.
    uint8_t nonceBytes[8];
    randomSource_->fill(nonceBytes, sizeof nonceBytes);
    const std::string cnonce = toHex(nonceBytes, nonceBytes + sizeof nonceBytes);
    // Padded to eight digits: 1 gives 00000001 and 26 gives 0000001A. Even a full 64-bit count has
    // only 16 digits and fits with its terminator.
    char nc[20];
    std::snprintf(nc, sizeof nc, "%08llX", static_cast<unsigned long long>(nonceCount_));
    const std::string response = requestDigest(credentials, challenge_, method, uri, nc, cnonce);
    const std::string& nonce = challenge_.nonce;

    // Quoting happens only here. requestDigest has hashed the plain texts, and escaping them
    // earlier would change the response.
    value = "Digest username=" + quoteParameter(credentials.userName) +
            ", realm=" + quoteParameter(challenge_.realm) + ", nonce=" + quoteParameter(nonce) +
            ", uri=" + quoteParameter(uri) + ", response=" + quoteParameter(response);
    if (!challenge_.opaque.empty()) {
        value += ", opaque=" + quoteParameter(challenge_.opaque);
    }
    // Without it the server would take the answer for plain MD5.
    if (challenge_.md5Sess) {
        value += ", algorithm=MD5-sess";
    }
    // The server needs nc and cnonce to repeat the qop form of the digest, so `nc` must be the
    // very text that was hashed.
    if (challenge_.qopAuth) {
        value += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoteParameter(cnonce);
    }
    return true;
}

}  // namespace quorvel
