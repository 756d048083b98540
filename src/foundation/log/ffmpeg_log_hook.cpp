/*
 * Sends FFmpeg's log output to a logger channel. The hook is installed as part of creating that
 * channel's logger.
 */
#include "foundation/log/ffmpeg_log_hook.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace quorvel {

Logger& ffmpegLogger() {
    // Static initialisation runs once even when threads race, so the callback is set once.
    static Logger logger = [] {
        Logger created("ffmpeg");
        av_log_set_callback(&ffmpegLogCallback);
        return created;
    }();
    return logger;
}

void installFfmpegLogHook() {
    ffmpegLogger();
}

void ffmpegLogCallback(void*, int, const char* format, va_list args) {
    Logger& logger = ffmpegLogger();
    if (!logger.isEnabled(log::Debug) || format == nullptr) {
        return;
    }
    char buffer[1024];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) {
        return;
    }
    // Measured again because vsnprintf returns the uncut length, which can exceed the buffer.
    const size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = '\0';
    }
    logger.write(log::Debug, buffer);
}

}  // namespace quorvel
