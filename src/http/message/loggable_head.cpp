#include "http/message/loggable_head.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

constexpr const char* kMask = "<hidden>";

// Names added at run time by maskFieldInLogs; read by every thread that logs a head.
struct AddedSecrets {
    std::mutex mutex;
    std::vector<std::string> names;
};

AddedSecrets& addedSecrets() {
    static AddedSecrets secrets;
    return secrets;
}

bool isAddedSecret(StringSection name) {
    AddedSecrets& added = addedSecrets();
    std::lock_guard lock(added.mutex);
    return std::any_of(added.names.begin(), added.names.end(),
                       [&](const std::string& secret) { return equalsIgnoreCase(name, sectionOf(secret)); });
}

bool isSecretField(StringSection name) {
    // The WebSocket key and its answer prove the handshake: a log reader has no use
    // for them and a replay would. A server's challenges and its answers to
    // authorization carry the nonces a client's credentials are proved with. A
    // cloud session id stands for the login that made it.
    static constexpr std::array<const char*, 11> kSecret = {
        httpheader::Authorization,   httpheader::ProxyAuthorization, httpheader::Cookie,
        httpheader::SetCookie,       httpheader::SecWebSocketKey,    httpheader::SecWebSocketAccept,
        httpheader::WwwAuthenticate, httpheader::ProxyAuthenticate,  "Authentication-Info",
        "Proxy-Authentication-Info", "X-Session-ID"};
    for (const char* secret : kSecret) {
        if (equalsIgnoreCase(name, secret)) {
            return true;
        }
    }
    return isAddedSecret(name);
}

}  // namespace

void maskFieldInLogs(const std::string& name) {
    AddedSecrets& added = addedSecrets();
    std::lock_guard lock(added.mutex);
    const bool known =
        std::any_of(added.names.begin(), added.names.end(), [&](const std::string& secret) {
            return equalsIgnoreCase(sectionOf(secret), sectionOf(name));
        });
    if (!known) {
        added.names.push_back(name);
    }
}

std::string loggableHead(const MessageHeaders& head) {
    if (!head.isValid()) {
        return {};
    }
    std::string text;
    if (head.status() == 0) {
        text.append(head.method().view()).append(" ");
        const StringSection target = head.target();
        const uint64_t query = target.find('?');
        if (query == StringSection::npos) {
            text.append(target.view());
        } else {
            text.append(target.substr(0, query + 1).view()).append(kMask);
        }
        text.append(" ").append(head.version().view());
    } else {
        text.append(head.version().view()).append(" ").append(std::to_string(head.status()));
        text.append(" ").append(head.reason().view());
    }
    text.append(kCrLf);
    for (const auto& field : head) {
        text.append(field.name().view()).append(": ");
        if (isSecretField(field.name())) {
            text.append(kMask);
        } else if (equalsIgnoreCase(field.name(), httpheader::Location)) {
            text.append(loggableUrl(field.value().str()));
        } else {
            text.append(field.value().view());
        }
        text.append(kCrLf);
    }
    return text;
}

}  // namespace quorvel
