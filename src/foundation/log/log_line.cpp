/*
 * Turns one log message into a line of text: local time with milliseconds, level, optional id,
 * optional channel, then the message and a newline.
 */
#include <cstdio>
#include <ctime>

#include "foundation/log/logger.h"

namespace quorvel::log {

const char* levelName(int level) {
    static const char* const kNames[] = {"FATAL", "ERROR", "WARNING", "NOTICE",
                                         "INFO",  "DEBUG", "SPAM"};
    // The table is indexed from Fatal, so the names must keep the order of the level constants.
    // Levels outside the range give null.
    return level >= Fatal && level <= Spam ? kNames[level - Fatal] : nullptr;
}

std::string formatLine(const Time& time, const std::string& channel, int level, int id,
                       const std::string& text) {
    const auto seconds = static_cast<time_t>(time.toSeconds());
    std::tm local{};
    char stamp[25] = {};
    // If the conversion fails, the zeroed stamp stays an empty string and the line is still
    // produced.
    if (localtime_r(&seconds, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    char millis[10];
    // Cuts rather than rounds: 45,900 microseconds become ".045".
    std::snprintf(millis, sizeof millis, ".%03d", time.microsecond() / 1000);

    std::string line;
    line.reserve(48 + channel.size() + text.size());
    line.append(stamp).append(millis).push_back(' ');
    if (const char* name = levelName(level)) {
        line.append(name);
    } else {
        // A level without a name appears as its number in brackets.
        line.append("[").append(std::to_string(level)).append("]");
    }
    line.push_back(' ');
    // An id of 0 or below counts as none and is left out.
    if (id > 0) {
        line.append("id: ").append(std::to_string(id)).push_back(' ');
    }
    if (!channel.empty()) {
        line.append("[").append(channel).append("] ");
    }
    line.append(text).push_back('\n');
    return line;
}

}  // namespace quorvel::log
