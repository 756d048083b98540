#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// The first bytes of a buffer for a trace line: a newline, up to 16 bytes as
// lowercase hexadecimal pairs each followed by a blank (three blanks for each
// missing byte), a blank, the same bytes as characters ('.' for any that does not
// print), and a newline.
std::string sctpTraceDump(const void* data, size_t length);

}  // namespace quorvel
