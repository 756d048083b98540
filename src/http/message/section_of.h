#pragma once

#include <cstring>
#include <string>

#include "foundation/base/string_section.h"

namespace quorvel {

// Views of a C string or std::string for the StringSection parameters of the HTTP
// layer; the text must outlive the view.
inline StringSection sectionOf(const char* text) {
    return StringSection(text, text + std::strlen(text));
}
inline StringSection sectionOf(const std::string& text) {
    return StringSection(text.data(), text.data() + text.size());
}

}  // namespace quorvel
