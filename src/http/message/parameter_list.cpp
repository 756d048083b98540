/*
 * Reads name=value items one at a time from a separated list, and writes single values in quoted
 * form. nextParameter finds the '=', lets findUnquotedSeparator locate the end of the value, trims
 * it and passes it through unquoted when asked. The caller's `text` is the cursor: it moves only
 * when an item was read, so a loop can call until it gets false.
 */
#include "http/message/parameter_list.h"

namespace quorvel {

namespace {

// Position of the first separator outside quotes, or the length. Only the quote
// character that opened a quoted run closes it.
uint64_t findUnquotedSeparator(StringSection text, char separator) {
    char openQuote = 0;
    for (uint64_t i = 0; i < text.length(); ++i) {
        const char c = *text.at(i);
        if (openQuote == '"' && c == '\\') {
            // Steps over the escaped character, so the middle quote of "q\"x" does not close the
            // run. Runs in apostrophes have no escapes.
            ++i;
        } else if (openQuote != 0) {
            openQuote = c == openQuote ? 0 : openQuote;
        } else if (c == '"' || c == '\'') {
            openQuote = c;
        } else if (c == separator) {
            return i;
        }
    }
    return text.length();
}

std::string unquoted(StringSection value) {
    const char first = value.empty() ? 0 : *value.begin();
    // A single quote character cannot both open and close, so a value shorter than two is returned
    // as it stands.
    if (value.length() < 2 || (first != '"' && first != '\'') || value.end()[-1] != first) {
        return value.str();
    }
    const StringSection inner = value.substr(1, value.length() - 2);
    if (first == '\'') {
        return inner.str();
    }
    std::string out;
    out.reserve(inner.length());
    for (const char* p = inner.begin(); p != inner.end(); ++p) {
        // A backslash that comes last inside the quotes has nothing to escape and is kept.
        if (*p == '\\' && p + 1 != inner.end()) {
            ++p;
        }
        out.push_back(*p);
    }
    return out;
}

}  // namespace

bool nextParameter(StringSection& text, StringSection& name, std::string& value, char separator,
                   bool unquote) {
    uint64_t equals = StringSection::npos;
    for (uint64_t i = 0; i < text.length(); ++i) {
        const char c = *text.at(i);
        if (c == separator) {
            return false;
        }
        if (c == '=') {
            equals = i;
            break;
        }
    }
    if (equals == StringSection::npos) {
        return false;
    }
    name = text.substr(0, equals).trim();
    const StringSection rest = text.substr(equals + 1);
    const uint64_t end = findUnquotedSeparator(rest, separator);
    StringSection raw = rest.substr(0, end);
    raw.trim();
    value = unquote ? unquoted(raw) : raw.str();
    // When a separator was found, `end` is its index and the + 1 skips it; otherwise the cursor
    // becomes empty.
    text = end < rest.length() ? rest.substr(end + 1) : rest.substr(end);
    text.trimLeft();
    return true;
}

std::string quoteParameter(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace quorvel
