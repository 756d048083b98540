/*
 * Sends each debug string to the installed sink or else to standard error, holding one mutex
 * throughout so that strings from several threads do not mix.
 */
#include "platform/win32/debug_output.h"

#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace quorvel::win32 {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

DebugOutputSink& currentSink() {
    static DebugOutputSink sink;
    return sink;
}

void writeToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        // A write may take just part of the text; the rest goes round again.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void OutputDebugStringA(const char* text) {
    if (text == nullptr) {
        return;
    }
    std::lock_guard lock(sinkMutex());
    const std::string_view view(text, std::strlen(text));
    if (currentSink()) {
        // The sink runs under a non-recursive mutex, so it must not call back into either public
        // function.
        currentSink()(view);
    } else {
        writeToStandardError(view);
    }
}

DebugOutputSink setDebugOutputSink(DebugOutputSink sink) {
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace quorvel::win32
