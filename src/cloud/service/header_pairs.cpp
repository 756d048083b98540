/*
 * Looks up and updates ordered name and value pairs by a linear search that ignores letter case,
 * and writes them into a message head.
 */
#include "cloud/service/header_pairs.h"

#include <algorithm>

#include "http/message/lexical.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"

namespace quorvel {

void setHeaderPair(HeaderPairs& pairs, const std::string& name, const std::string& value) {
    const auto found = std::find_if(pairs.begin(), pairs.end(), [&name](const auto& pair) {
        return equalsIgnoreCase(sectionOf(pair.first), sectionOf(name));
    });
    if (found != pairs.end()) {
        // With "X-Client" stored, setting "x-client" changes the value only; the pair keeps its
        // name and its place in the order.
        found->second = value;
        return;
    }
    pairs.emplace_back(name, value);
}

bool hasNonEmptyPair(const HeaderPairs& pairs, const std::string& name) {
    // An empty pair does not hide a later non-empty one of the same name.
    return std::any_of(pairs.begin(), pairs.end(), [&name](const auto& pair) {
        return equalsIgnoreCase(sectionOf(pair.first), sectionOf(name)) && !pair.second.empty();
    });
}

void addHeaderPairs(MessageHeaders& head, const HeaderPairs& pairs) {
    for (const auto& [name, value] : pairs) {
        head.addField(sectionOf(name), sectionOf(value));
    }
}

}  // namespace quorvel
