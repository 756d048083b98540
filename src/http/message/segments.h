#pragma once

#include <string>

#include "foundation/base/string_section.h"

// Joining and segment-wise comparison of slash-separated paths and dotted host names.
namespace quorvel {

// Exactly one separator at the seam; an empty side gives the other side.
std::string joinWithSeparator(StringSection first, StringSection second, char separator);
// The path alone when the base is empty or the path starts with the separator.
std::string appendRelativePath(StringSection base, StringSection path, char separator);

// The non-empty segments between separators.
class SegmentIterator {
public:
    // The end iterator.
    SegmentIterator() = default;
    // Positioned on the first segment.
    SegmentIterator(StringSection text, char separator);

    StringSection segment() const { return segment_; }
    SegmentIterator& operator++();
    bool operator==(const SegmentIterator& other) const;

private:
    StringSection remaining_;
    StringSection segment_;
    char separator_ = 0;
};

enum class SegmentCase { Exact, IgnoreAscii };

// Every segment of `prefix` equals the segment of `text` at the same position.
bool hasSegmentPrefix(StringSection text, StringSection prefix, char separator);
// The last segments of `text` equal the segments of `suffix`, in order.
bool hasSegmentSuffix(StringSection text, StringSection suffix, char separator,
                      SegmentCase letterCase = SegmentCase::Exact);

}  // namespace quorvel
