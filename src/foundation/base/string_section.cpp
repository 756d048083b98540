/*
 * Implements a view of part of a string as a begin and end pointer, with searching, slicing,
 * trimming and number parsing. The characters are not copied, so the text must outlive the section
 * and keep its buffer, unless rebase moves the pointers along. Positions are relative to the
 * section's start, and a search without a match returns npos.
 */
#include "foundation/base/string_section.h"

#include <cstring>
#include <stdexcept>

#include "foundation/base/bad_format_error.h"

namespace quorvel {

// The caller must keep position and length inside the text; npos as length means up to its end.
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
    // The start is checked first because the unsigned subtraction after it would wrap if start
    // were past the end.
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
    // A start past the end is moved to the last character. Empty sections had to leave earlier, as
    // length() - 1 would wrap.
    uint64_t i = start >= length() ? length() - 1 : start;
    for (;; --i) {
        if (static_cast<unsigned char>(begin_[i]) == static_cast<unsigned char>(c)) {
            return i;
        }
        // Tested before the decrement: the index is unsigned and would wrap below 0 instead of
        // ending the loop.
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
    // Compares with what is left rather than adding to position, which could overflow. With 10
    // characters, position 8 and length 5 give the last 2; position 10 gives an empty section.
    if (sectionLength != npos && sectionLength < length() - position) {
        last = first + sectionLength;
    }
    return StringSection(first, last);
}

// Shifts both ends equally, so offset and length stay the same relative to the new base.
void StringSection::rebase(const char* oldBase, const char* newBase) {
    const std::ptrdiff_t shift = newBase - oldBase;
    begin_ += shift;
    end_ += shift;
}

StringSection& StringSection::trim() {
    return trimLeft().trimRight();
}

StringSection& StringSection::trimLeft() {
    while (begin_ != end_ && isHttpSpace(*begin_)) {
        ++begin_;
    }
    return *this;
}

StringSection& StringSection::trimRight() {
    while (begin_ != end_ && isHttpSpace(end_[-1])) {
        --end_;
    }
    return *this;
}

namespace {

int digitValue(char c, bool hexadecimal) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hexadecimal && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hexadecimal && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool StringSection::tryParseNumber(uint64_t& value, bool hexadecimal) const {
    const uint64_t base = hexadecimal ? 16 : 10;
    uint64_t result = 0;
    for (const char* p = begin_; p != end_; ++p) {
        const int digit = digitValue(*p, hexadecimal);
        // Tests for overflow before multiplying. After 1844674407370955161 in decimal, a digit 5
        // gives a limit of 1844674407370955161 and passes, while a 6 lowers it to
        // 1844674407370955160 and is refused.
        if (digit < 0 || result > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<uint64_t>(digit);
    }
    value = result;
    return true;
}

uint64_t StringSection::parseNumber(bool hexadecimal) const {
    uint64_t value = 0;
    if (!tryParseNumber(value, hexadecimal)) {
        throw BadFormatError(kBadNumberField);
    }
    return value;
}

}  // namespace quorvel
