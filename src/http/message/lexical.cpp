#include "http/message/lexical.h"

#include <cstring>

namespace quorvel {

int64_t findLineEnd(StringSection text, uint64_t& terminatorLength) {
    const void* found = std::memchr(text.begin(), '\n', text.length());
    if (found == nullptr) {
        terminatorLength = 0;
        return -1;
    }
    const uint64_t lf = static_cast<uint64_t>(static_cast<const char*>(found) - text.begin());
    if (lf > 0 && *text.at(lf - 1) == '\r') {
        terminatorLength = 2;
        return static_cast<int64_t>(lf - 1);
    }
    terminatorLength = 1;
    return static_cast<int64_t>(lf);
}

namespace {

// Unlike StringSection::findFirstOf, a zero byte in the text is no delimiter.
uint64_t findAnyOf(StringSection text, const char* set) {
    for (uint64_t i = 0; i < text.length(); ++i) {
        const char c = *text.at(i);
        if (c != '\0' && std::strchr(set, c) != nullptr) {
            return i;
        }
    }
    return StringSection::npos;
}

StringSection splitAt(StringSection& text, uint64_t position, uint64_t skip, bool trim) {
    StringSection head = text;
    if (position == StringSection::npos) {
        text = StringSection(text.end(), text.end());
    } else {
        head = StringSection(text.begin(), text.at(position));
        text = StringSection(text.at(position + skip), text.end());
    }
    if (trim) {
        head.trim();
        text.trimLeft();
    }
    return head;
}

}  // namespace

StringSection splitAtChar(StringSection& text, char c, bool trim) {
    return splitAt(text, text.find(c), 1, trim);
}

StringSection splitAtDelimiter(StringSection& text, const char* delimiter, bool trim, bool whole) {
    if (whole) {
        return splitAt(text, text.find(delimiter), std::strlen(delimiter), trim);
    }
    return splitAt(text, findAnyOf(text, delimiter), 1, trim);
}

StringSection splitAtAnyOf(StringSection& text, bool trim) {
    const uint64_t position = findAnyOf(text, "\r\n");
    if (position == StringSection::npos) {
        return splitAt(text, position, 0, trim);
    }
    uint64_t skip = 0;
    while (position + skip < text.length() &&
           (*text.at(position + skip) == '\r' || *text.at(position + skip) == '\n')) {
        ++skip;
    }
    return splitAt(text, position, skip, trim);
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringCase(const char* a, const char* b, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvel
