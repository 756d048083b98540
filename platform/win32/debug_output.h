#pragma once

#include <functional>
#include <string_view>

// The debugger-output channel. Here it writes to standard error; tests can divert it.
namespace quorvel::win32 {

// Thread-safe; the text is written as it stands (callers end their lines themselves).
void OutputDebugStringA(const char* text);

// Diverts debugger output to `sink` (an empty function restores standard error).
// Returns the previous sink so a test can put it back.
using DebugOutputSink = std::function<void(std::string_view)>;
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

}  // namespace quorvel::win32
