#pragma once

#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

// Reads the next name=value item of a list such as an authentication challenge's
// parameters and advances `text` past it and its separator. Returns false, leaving
// the outputs alone, when the next item has no '=' before the separator or the end.
// A value that starts with '"' runs to the matching '"' (a backslash escapes the
// next character); one that starts with an apostrophe runs to the next apostrophe.
// With `unquote`, the enclosing quotes go and, in a double-quoted value, the
// escapes are undone.
bool nextParameter(StringSection& text, StringSection& name, std::string& value, char separator,
                   bool unquote);

// `text` as a quoted-string: in double quotes, with '"' and '\' escaped.
std::string quoteParameter(const std::string& text);

}  // namespace quorvel
