#pragma once

#include <string>

#include "foundation/base/time.h"

namespace quorvel {

// Receives every message that reaches the channel it is attached to. Called from
// any thread, several at once; an exception it throws is swallowed by the logger.
class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void write(const Time& time, const std::string& channel, int level, int id,
                       const std::string& text) = 0;
};

}  // namespace quorvel
