/*
 * Turns a null-terminated string into a StringSection that leaves out the terminator.
 */
#pragma once

#include <cstring>

#include "foundation/base/string_section.h"

namespace quorvel::fuzz {

inline StringSection literal(const char* text) {
    return StringSection(text, text + std::strlen(text));
}

}  // namespace quorvel::fuzz
