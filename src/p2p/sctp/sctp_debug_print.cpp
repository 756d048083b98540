/*
 * Turns printf-style text into log lines, formatting through a fixed local buffer before the
 * logger gets the result.
 */
#include "p2p/sctp/sctp_debug_print.h"

#include <array>
#include <cstdio>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger& sctpLogger() {
    static const Logger logger("usrsctp");
    return logger;
}

}  // namespace

std::string sctpDebugText(const char* format, va_list arguments) {
    std::array<char, kSctpDebugTextCapacity> buffer{};
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    // Only a formatting error is negative. For text that is too long, vsnprintf returns the full
    // length but still terminates the buffer, so at most 1023 characters are kept.
    if (written < 0) {
        return std::string();
    }
    std::string text(buffer.data());
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

void sctpDebugPrint(const char* format, ...) {
    const Logger& logger = sctpLogger();
    // Checked before formatting, so disabled output costs no formatting.
    if (!logger.isEnabled(log::Debug)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::string text = sctpDebugText(format, arguments);
    va_end(arguments);
    logger.write(log::Debug, text);
}

}  // namespace quorvel
