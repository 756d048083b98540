#pragma once

#include <string>

#include "bridge/abi/tarvo_abi.h"
#include "foundation/log/log_writer.h"

namespace quorvel::abi {

// Forwards every log record to a host log target through the host's callbacks;
// `user` is the host's handle to its target, released by the destructor. Called
// on whichever thread logs.
//
// Once the host has disarmed its targets (its runtime is shutting down) neither
// callback is called again: the writers live in the logger until the library is
// unloaded, after the host's runtime is gone.
class LogWriterAdapter : public LogWriter {
public:
    LogWriterAdapter(tarvo_log_write_callback forward, tarvo_log_release_callback release,
                     void* user);
    ~LogWriterAdapter() override;
    LogWriterAdapter(const LogWriterAdapter&) = delete;
    LogWriterAdapter& operator=(const LogWriterAdapter&) = delete;

    void write(const Time& time, const std::string& channel, int level, int id,
               const std::string& text) override;

    static void disarmAll();

private:
    tarvo_log_write_callback write_;
    tarvo_log_release_callback release_;
    void* user_;
};

}  // namespace quorvel::abi
