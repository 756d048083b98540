#pragma once

#include <cstring>

#include "foundation/string_section.h"

namespace quorvel::fuzz {

inline StringSection literal(const char* text) {
    return StringSection(text, text + std::strlen(text));
}

}  // namespace quorvel::fuzz
