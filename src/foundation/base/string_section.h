#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr const char* kBadNumberField = "Badly formatted number field";

inline bool isHttpSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A non-owning view of a character range; the text must outlive it. Positions are
// offsets from the beginning; searches that find nothing return npos.
class StringSection {
public:
    static constexpr uint64_t npos = std::string::npos;

    StringSection() = default;
    StringSection(const char* begin, const char* end) : begin_(begin), end_(end) {}
    // The caller keeps `position` and `length` inside the string.
    StringSection(const std::string& text, uint64_t position, uint64_t length = npos);
    // A section over a temporary string would dangle at once (this also catches a
    // string literal, which would be converted to one).
    StringSection(std::string&& text, uint64_t position, uint64_t length = npos) = delete;

    const char* begin() const { return begin_; }
    const char* end() const { return end_; }
    uint64_t length() const { return static_cast<uint64_t>(end_ - begin_); }
    uint64_t size() const { return length(); }
    bool empty() const { return begin_ == end_; }
    const char* at(uint64_t position) const { return begin_ + position; }
    std::string_view view() const { return {begin_, static_cast<size_t>(length())}; }
    std::string str() const { return std::string(view()); }

    uint64_t find(char c, uint64_t start = 0) const;
    uint64_t find(const char* text, uint64_t start = 0) const;
    uint64_t find(const char* text, uint64_t start, uint64_t textLength) const;
    // The first character in `set` (a zero byte in the section matches any set).
    uint64_t findFirstOf(const char* set, uint64_t start = 0) const;
    uint64_t rfind(char c, uint64_t start = npos) const;
    // Throws std::out_of_range when `position` is past the end.
    StringSection substr(uint64_t position, uint64_t length = npos) const;
    // Moves the section after its text was copied from `oldBase` to `newBase`.
    void rebase(const char* oldBase, const char* newBase);

    // Drop white space (space, tab, CR, LF, vertical tab, form feed) at the ends.
    StringSection& trim();
    StringSection& trimLeft();
    StringSection& trimRight();

    // Every character must be a digit of the base (decimal, or hexadecimal in either
    // letter case); the empty text reads as 0; a value past 64 bits is malformed.
    // Throws BadFormatError "Badly formatted number field".
    uint64_t parseNumber(bool hexadecimal = false) const;
    // The same rule without throwing; `value` is written only on success.
    bool tryParseNumber(uint64_t& value, bool hexadecimal = false) const;

    bool operator==(std::string_view other) const { return view() == other; }

private:
    const char* begin_ = nullptr;
    const char* end_ = nullptr;
};

}  // namespace quorvel
