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
        rapidjson::Document document;
        document.Parse(body.data(), body.size());
        if (document.HasParseError() || !document.IsObject()) {
            return std::nullopt;
        }
        const auto content = document.FindMember("content");
        if (content == document.MemberEnd() || !content->value.IsObject()) {
            return std::nullopt;
        }
        const auto token = content->value.FindMember("token");
        if (token == content->value.MemberEnd() || !token->value.IsString()) {
            return std::nullopt;
        }
        std::string text(token->value.GetString(), token->value.GetStringLength());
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
