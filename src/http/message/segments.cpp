/*
 * Joins two pieces of separated text, and compares such texts by whole segments, so "/a" is no
 * prefix of "/ab". SegmentIterator does the splitting and keeps the current segment and the unread
 * rest as views, so the text must outlive it. The prefix test walks two iterators in step, while
 * the suffix test collects both sides first because it aligns them at their ends. Leading,
 * trailing and repeated separators make no segments and so do not affect a comparison.
 */
#include "http/message/segments.h"

#include <vector>

#include "http/message/lexical.h"

namespace quorvel {

std::string joinWithSeparator(StringSection first, StringSection second, char separator) {
    if (first.empty()) {
        return second.str();
    }
    if (second.empty()) {
        return first.str();
    }
    std::string out = first.str();
    if (out.back() != separator) {
        out.push_back(separator);
    }
    // With "a/" and "/b" the first side's separator is kept and the second's dropped, giving
    // "a/b".
    const StringSection tail = *second.begin() == separator ? second.substr(1) : second;
    out.append(tail.view());
    return out;
}

std::string appendRelativePath(StringSection base, StringSection path, char separator) {
    if (path.empty()) {
        return base.str();
    }
    if (base.empty() || *path.begin() == separator) {
        return path.str();
    }
    std::string out = base.str();
    if (out.back() != separator) {
        out.push_back(separator);
    }
    out.append(path.view());
    return out;
}

SegmentIterator::SegmentIterator(StringSection text, char separator)
    : remaining_(text), separator_(separator) {
    // The first segment is found by the same step as later ones, so text without segments equals
    // the end iterator at once.
    ++*this;
}

SegmentIterator& SegmentIterator::operator++() {
    const char* p = remaining_.begin();
    while (p != remaining_.end() && *p == separator_) {
        ++p;
    }
    if (p == remaining_.end()) {
        // Resetting both views to their default state is what makes this iterator equal a
        // default-constructed one.
        remaining_ = segment_ = StringSection();
        return *this;
    }
    const char* segmentEnd = p;
    while (segmentEnd != remaining_.end() && *segmentEnd != separator_) {
        ++segmentEnd;
    }
    segment_ = StringSection(p, segmentEnd);
    // After the last segment the rest is empty, but segment_ still points into the text, so the
    // loop visits that segment before reaching the end.
    remaining_ = StringSection(segmentEnd == remaining_.end() ? segmentEnd : segmentEnd + 1,
                               remaining_.end());
    return *this;
}

bool SegmentIterator::operator==(const SegmentIterator& other) const {
    // The separator is left out of the comparison because the end iterator holds 0 there.
    return remaining_.begin() == other.remaining_.begin() &&
           remaining_.end() == other.remaining_.end() && segment_.begin() == other.segment_.begin();
}

namespace {

std::vector<StringSection> segmentsOf(StringSection text, char separator) {
    std::vector<StringSection> out;
    for (SegmentIterator it(text, separator), end; it != end; ++it) {
        out.push_back(it.segment());
    }
    return out;
}

bool sameSegment(StringSection a, StringSection b, SegmentCase letterCase) {
    return letterCase == SegmentCase::Exact ? a.view() == b.view() : equalsIgnoreCase(a, b);
}

}  // namespace

bool hasSegmentPrefix(StringSection text, StringSection prefix, char separator) {
    SegmentIterator textIt(text, separator);
    const SegmentIterator end;
    for (SegmentIterator it(prefix, separator); it != end; ++it, ++textIt) {
        // Text that runs out first cannot have the prefix. A prefix without segments never gets
        // here and matches.
        if (textIt == end || textIt.segment().view() != it.segment().view()) {
            return false;
        }
    }
    return true;
}

bool hasSegmentSuffix(StringSection text, StringSection suffix, char separator,
                      SegmentCase letterCase) {
    const auto textSegments = segmentsOf(text, separator);
    const auto suffixSegments = segmentsOf(suffix, separator);
    if (suffixSegments.size() > textSegments.size()) {
        return false;
    }
    // For "a.b.c" and ".b.c" the offset is 3 - 2 = 1, so "b" and "c" are compared with the last
    // two segments.
    const size_t offset = textSegments.size() - suffixSegments.size();
    for (size_t i = 0; i < suffixSegments.size(); ++i) {
        if (!sameSegment(textSegments[offset + i], suffixSegments[i], letterCase)) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvel
