#pragma once

#include <cstdio>
#include <string>

#include "foundation/log/log_writer.h"
#include "foundation/log/logger.h"

namespace quorvel {

// Log lines to standard error, keeping standard output for the player's report.
class StderrLogWriter final : public LogWriter {
public:
    void write(const Time& time, const std::string& channel, int level, int id,
               const std::string& text) override {
        std::fputs(log::formatLine(time, channel, level, id, text).c_str(), stderr);
    }
};

}  // namespace quorvel
