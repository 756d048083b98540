#pragma once

#include <string>

namespace quorvel {

class NativeContext;

// Writes the context's diagnostics file: one pretty-printed JSON object with
// "currentTime" (the reactor's clock, microsecond precision) and "multiPlayers" (one
// element per playback group still alive, in order of creation; null when there is
// none). Takes the reactor lock for the whole build and write, so the loop pauses.
// A failure to build, open or write is not reported: there is simply no file, or
// a partial one.
void writeDiagnosticsFile(NativeContext& context, const std::string& path);

}  // namespace quorvel
