#pragma once

#include <string>

namespace quorvel {

// Percent encoding of URL components (RFC 3986): letters, digits and "-._~" stay,
// every other byte becomes "%" and two upper-case hex digits.
std::string percentEncode(const std::string& text);
bool needsPercentEncoding(char c);
// "%" and two hex digits become their byte; "+" stays "+". Throws BadFormatError
// "Unexpected end of input in percent-encoded text" or "Bad hex character in
// percent-encoded text".
std::string percentDecode(const std::string& text);

// 0-15; throws the "Bad hex character" error for anything else.
int hexDigitValue(char c);
char hexDigitUpper(int value);

}  // namespace quorvel
