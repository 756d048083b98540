#pragma once

#include <cstdarg>

#include "foundation/log/logger.h"

namespace quorvel {

// The "ffmpeg" channel. Creating it the first time routes FFmpeg's own log output
// into it: every FFmpeg message, whatever its level there, is DEBUG here.
Logger& ffmpegLogger();
void installFfmpegLogHook();

// FFmpeg's log callback: context and level are ignored; the message is cut to
// 1,023 characters and loses one trailing newline.
void ffmpegLogCallback(void* context, int level, const char* format, va_list args);

}  // namespace quorvel
