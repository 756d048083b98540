/*
 * Hands each log record to a host callback and, on destruction, the host's handle to its release
 * callback, until one process-wide flag silences every adapter at once.
 */
#include "bridge/abi/log_writer_adapter.h"

#include <atomic>

namespace quorvel::abi {
namespace {

// Shared by all instances and never set back, so an adapter made after disarmAll is silent from
// the start.
std::atomic<bool> disarmed{false};

}  // namespace

LogWriterAdapter::LogWriterAdapter(tarvo_log_write_callback forward,
                                   tarvo_log_release_callback release, void* user)
    : write_(forward), release_(release), user_(user) {}

LogWriterAdapter::~LogWriterAdapter() {
    if (release_ != nullptr && !disarmed.load()) {
        release_(user_);
    }
}

void LogWriterAdapter::write(const Time& time, const std::string& channel, int level, int id,
                             const std::string& text) {
    if (!disarmed.load()) {
        write_(user_, time.toTimestamp(), channel.c_str(), level, id, text.c_str());
    }
}

void LogWriterAdapter::disarmAll() {
    disarmed = true;
}

}  // namespace quorvel::abi
