// The engine's logging in the C ABI: writers, levels per channel, and lines
// written on behalf of the host. None takes the reactor lock.
#include <exception>
#include <memory>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/log_writer_adapter.h"
#include "foundation/log/logger.h"
#include "foundation/log/win_dbg_writer.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

tarvo_status tarvo_log_add_debugger_writer(char** message) {
    // Each call adds another writer, so a host calls this once.
    return guarded("tarvo_log_add_debugger_writer", message,
                   [&] { log::addWriter(std::make_shared<log::WinDbgWriter>()); });
}

tarvo_status tarvo_log_add_target(tarvo_log_write_callback write,
                                  tarvo_log_release_callback release, void* user, char** message) {
    return guarded("tarvo_log_add_target", message, [&] {
        // Only the write callback is mandatory here. When it is null, no adapter is made, so
        // nothing takes over user and it stays with the caller.
        required(write, "write");
        log::addWriter(std::make_shared<LogWriterAdapter>(write, release, user));
    });
}

tarvo_status tarvo_log_disarm_targets(char** message) {
    // Acts on all the adapters at once; the host has no handle with which to pick out one target.
    return guarded("tarvo_log_disarm_targets", message, [&] { LogWriterAdapter::disarmAll(); });
}

tarvo_status tarvo_log_set_level(const char* channel, int32_t level, char** message) {
    return guarded("tarvo_log_set_level", message,
                   [&] { log::setLogLevel(required(channel, "channel"), level); });
}

tarvo_status tarvo_log_set_root_level(int32_t level, char** message) {
    // The overload without a channel sets the root level.
    return guarded("tarvo_log_set_root_level", message, [&] { log::setLogLevel(level); });
}

tarvo_status tarvo_log_reset_levels(char** message) {
    return guarded("tarvo_log_reset_levels", message, [&] { log::resetLogLevels(); });
}

tarvo_status tarvo_log_write(const char* channel, int32_t level, const char* text, char** message) {
    return guarded("tarvo_log_write", message, [&] {
        // The channel is checked on every call, but the text only when the level is enabled: a
        // null text on a disabled level still returns success, and on an enabled one it is an
        // argument error.
        const Logger logger(required(channel, "channel"));
        if (logger.isEnabled(level)) {
            logger.write(level, required(text, "text"));
        }
    });
}

}  // extern "C"
