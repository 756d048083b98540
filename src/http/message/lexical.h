#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/string_section.h"

// The small lexical rules every HTTP text parser follows: where a line ends, how a
// text is split and trimmed, how names compare.
namespace quorvel {

// Position of the line end (the CR of a CR LF, else the LF) or -1 when there is no
// LF; `terminatorLength` is 2, 1 or 0 accordingly.
int64_t findLineEnd(StringSection text, uint64_t& terminatorLength);

// Returns the text before the first `c` and leaves `text` after it; without a `c`
// the whole text is returned and `text` becomes empty. With `trim`, the head is
// trimmed at both ends and the rest at its start.
StringSection splitAtChar(StringSection& text, char c, bool trim);
// The same at any one character of `delimiter` (`whole` false) or at the whole
// string `delimiter` (`whole` true).
StringSection splitAtDelimiter(StringSection& text, const char* delimiter, bool trim, bool whole);
// Splits at the first CR or LF and skips the whole run of line breaks after it.
StringSection splitAtAnyOf(StringSection& text, bool trim);

// The `length` characters at `a` and at `b` are equal after ASCII upper-casing.
bool sameIgnoringCase(const char* a, const char* b, uint64_t length);

// Same length and equal after ASCII upper-casing. Inline, so that the length of a
// literal is known where it is compared and most names are told apart by it alone.
inline bool equalsIgnoreCase(StringSection a, StringSection b) {
    return a.length() == b.length() && sameIgnoringCase(a.begin(), b.begin(), a.length());
}
inline bool equalsIgnoreCase(StringSection text, const char* literal) {
    const uint64_t length = std::char_traits<char>::length(literal);
    return text.length() == length && sameIgnoringCase(text.begin(), literal, length);
}
char asciiLower(char c);

}  // namespace quorvel
