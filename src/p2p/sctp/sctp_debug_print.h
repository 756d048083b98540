#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace quorvel {

// Room for one line of usrsctp's debug text, its terminator included.
constexpr size_t kSctpDebugTextCapacity = 1024;

// usrsctp's printf-style debug text as one log line: cut to fit the capacity, with
// one trailing newline removed.
std::string sctpDebugText(const char* format, va_list arguments);

// The library's debug callback: writes the text on channel "usrsctp" at DEBUG when
// that level is enabled. Any thread; touches only a local buffer and the logger.
void sctpDebugPrint(const char* format, ...);

}  // namespace quorvel
