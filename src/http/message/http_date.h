#pragma once

#include <string>

#include "foundation/base/string_section.h"
#include "foundation/base/time.h"

namespace quorvel {

// "Sun, 06 Nov 1994 08:49:37 GMT"; sub-second parts are dropped.
std::string formatHttpDate(Time time);
// Reads the RFC 1123 form and its RFC 6265 variant with '-' between day, month and
// year, with or without the weekday, with a named or numeric zone. Two-digit years
// 70-99 are 19xx and 00-69 are 20xx. Throws BadFormatError "Badly formatted time
// string", "Badly formatted number field", "Invalid month name" or "Invalid time
// zone string"; a time before 1970 or past year 9999 is a badly formatted one.
Time parseHttpDate(StringSection text);
// Offset from UTC of "GMT", "UT", "Z", "+hhmm", "-hhmm" and the North American zones.
Duration parseTimeZoneOffset(StringSection zone);

}  // namespace quorvel
