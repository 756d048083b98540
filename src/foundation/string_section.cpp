/*
 * Searches and narrows a run of characters held as a begin and an end pointer into a string's
 * storage. No text is copied, so a section is valid only while that storage stays in place; rebase
 * shifts both pointers when it has moved. Positions count from the start of the section, and npos
 * reports that nothing was found.
 */
#include "foundation/string_section.h"

#include <cstring>
#include <stdexcept>

namespace quorvel {

StringSection::StringSection(const std::string& text, uint64_t position, uint64_t length)
    : begin_(text.data() + position),
      end_(length == npos ? text.data() + text.size() : text.data() + position + length) {}

uint64_t StringSection::find(char c, uint64_t start) const {
    for (uint64_t i = start; i < length(); ++i) {
        if (static_cast<unsigned char>(begin_[i]) == static_cast<unsigned char>(c)) {
            return i;
        }
    }
    return npos;
}

uint64_t StringSection::find(const char* text, uint64_t start) const {
    return find(text, start, std::strlen(text));
}

uint64_t StringSection::find(const char* text, uint64_t start, uint64_t textLength) const {
    // The first test keeps the unsigned subtraction from wrapping. With length 5, start 3 and
    // textLength 3, only 2 characters remain, so the answer is npos.
    if (start > length() || length() - start < textLength) {
        return npos;
    }
    const size_t found = view().find(std::string_view(text, textLength), start);
    return found == std::string_view::npos ? npos : found;
}

uint64_t StringSection::findFirstOf(const char* set, uint64_t start) const {
    for (uint64_t i = start; i < length(); ++i) {
        if (std::strchr(set, begin_[i]) != nullptr) {
            return i;
        }
    }
    return npos;
}

uint64_t StringSection::rfind(char c, uint64_t start) const {
    if (empty()) {
        return npos;
    }
    uint64_t i = start >= length() ? length() - 1 : start;
    for (;; --i) {
        if (static_cast<unsigned char>(begin_[i]) == static_cast<unsigned char>(c)) {
            return i;
        }
        // Tested before the decrement, because an unsigned 0 would wrap instead of ending the
        // loop.
        if (i == 0) {
            return npos;
        }
    }
}

StringSection StringSection::substr(uint64_t position, uint64_t sectionLength) const {
    if (position > length()) {
        throw std::out_of_range("StringSection::substr pos out of range");
    }
    const char* first = begin_ + position;
    const char* last = end_;
    // With length 10 and position 4, a sectionLength of 3 ends at 7, while 20 exceeds the
    // remaining 6 and keeps end_.
    if (sectionLength != npos && sectionLength < length() - position) {
        last = first + sectionLength;
    }
    return StringSection(first, last);
}

void StringSection::rebase(const char* oldBase, const char* newBase) {
    const std::ptrdiff_t shift = newBase - oldBase;
    begin_ += shift;
    end_ += shift;
}

}  // namespace quorvel
