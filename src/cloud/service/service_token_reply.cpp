#include "cloud/service/service_token_reply.h"

#include <algorithm>
#include <exception>

#include "foundation/diag/rapid_json.h"

namespace quorvel {
namespace {

// A token goes after "X-Bearer " in a field value: visible characters only.
bool isTokenText(const std::string& token) {
    return !token.empty() &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::optional<std::string> readServiceToken(const std::string& body) {
    try {
        json::Document document;
        document.Parse(body.data(), body.size());
        if (document.HasParseError() || !document.IsObject()) {
            return std::nullopt;
        }
        if (!document.HasMember("content") || !document["content"].IsObject()) {
            return std::nullopt;
        }
        const json::Value& content = document["content"];
        if (!content.HasMember("token") || !content["token"].IsString()) {
            return std::nullopt;
        }
        const json::Value& token = content["token"];
        std::string text(token.GetString(), token.GetStringLength());
        if (!isTokenText(text)) {
            return std::nullopt;
        }
        return text;
    } catch (const std::exception&) {
        // RapidJSON's checks throw, and its pools report exhaustion as bad_alloc:
        // either way the reply is unusable, never a failure of the loop.
        return std::nullopt;
    }
}

}  // namespace quorvel
