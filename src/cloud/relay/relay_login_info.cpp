/*
 * Parses the login text in one pass. nextLine cuts lines off the front of a shrinking view, the
 * first becomes the relay host once isAuthority accepts it, and the others are split into pairs
 * that applyPair files. One malformed line refuses the whole text.
 */
#include "cloud/relay/relay_login_info.h"

#include <algorithm>
#include <cctype>

namespace quorvel {
namespace {

// Only the end is trimmed; leading blanks stay part of the key or value.
std::string_view trimmedRight(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The relay host becomes the authority of every relayed request: a '/', '?', '@'
// or blank in it would aim them somewhere else.
bool isAuthority(std::string_view text) {
    // True for empty text as well, so the caller checks for that first. "relay.example:8443" and
    // "[::1]:443" pass.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
               c == ']';
    });
}

// Takes the next line (without its '\n') off the front of `text`.
std::string_view nextLine(std::string_view& text) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return trimmedRight(line);
}

// Needs a non-empty key, as front() is read. RELAY_SESSION both sets `local` and becomes a cookie.
// A repeated "$PROTOCOL" overwrites the earlier one, while a repeated cookie key is appended
// again.
void applyPair(RelayLoginInfo& info, std::string_view key, std::string_view value) {
    if (key == "$PROTOCOL") {
        info.scheme = lowerCase(value);
    } else if (key == "$SSOTKP") {
        info.ssoToken = std::string(value);
    } else if (key == "RELAY_SESSION") {
        info.local = lowerCase(value) == "local";
    }
    if (key.front() != '$') {
        info.cookies.emplace_back(std::string(key), std::string(value));
    }
}

}  // namespace

std::shared_ptr<RelayLoginInfo> parseRelayLoginInfo(std::string_view text) {
    auto info = std::make_shared<RelayLoginInfo>();
    info->relayHost = std::string(nextLine(text));
    if (info->relayHost.empty() || !isAuthority(info->relayHost)) {
        return nullptr;
    }
    while (!text.empty()) {
        const std::string_view line = nextLine(text);
        // A line of blanks also counts as empty after trimming, and whatever follows it is not
        // checked.
        if (line.empty()) {
            break;
        }
        // The first '=' splits the line, so "$SSOTKP=v=1" has the value "v=1".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return nullptr;
        }
        const std::string_view key = trimmedRight(line.substr(0, equals));
        const std::string_view value = line.substr(equals + 1);
        if (key.empty() || value.empty()) {
            return nullptr;
        }
        applyPair(*info, key, value);
    }
    return info;
}

}  // namespace quorvel
