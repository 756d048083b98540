/*
 * Passes the formatted line, its newline included, to the debugger in one call.
 */
#include "foundation/log/win_dbg_writer.h"

#include "foundation/log/logger.h"
#include "platform/win32/debug_output.h"

namespace quorvel::log {

void WinDbgWriter::write(const Time& time, const std::string& channel, int level, int id,
                         const std::string& text) {
    // The temporary string lives until the call returns.
    win32::OutputDebugStringA(formatLine(time, channel, level, id, text).c_str());
}

}  // namespace quorvel::log
