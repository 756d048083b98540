#pragma once

#include "foundation/log/log_writer.h"

namespace quorvel::log {

// Writes each message as one standard line to the debugger output.
class WinDbgWriter : public LogWriter {
public:
    void write(const Time& time, const std::string& channel, int level, int id,
               const std::string& text) override;
};

}  // namespace quorvel::log
