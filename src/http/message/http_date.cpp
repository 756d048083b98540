#include "http/message/http_date.h"

#include <cstdio>

#include "foundation/base/bad_format_error.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"

namespace quorvel {

namespace {

constexpr const char* kBadTimeString = "Badly formatted time string";
constexpr const char* kBadZone = "Invalid time zone string";

struct NamedZone {
    const char* name;
    int hours;
};

constexpr NamedZone kNamedZones[] = {
    {"GMT", 0},  {"UT", 0},   {"Z", 0},    {"EDT", -4}, {"EST", -5}, {"CDT", -5},
    {"CST", -6}, {"MDT", -6}, {"MST", -7}, {"PDT", -7}, {"PST", -8},
};

int monthNumber(StringSection name) {
    for (int i = 0; i < 12; ++i) {
        if (name == kMonthNames[i]) {
            return i + 1;
        }
    }
    throw BadFormatError("Invalid month name");
}

// A field read as digits and then held to its calendar range.
int boundedField(StringSection text, uint64_t low, uint64_t high) {
    const uint64_t value = text.parseNumber(false);
    if (value < low || value > high) {
        throw BadFormatError(kBadTimeString);
    }
    return static_cast<int>(value);
}

int readYear(StringSection text) {
    const int year = boundedField(text, 0, 9999);
    if (text.length() == 2) {
        return year >= 70 ? 1900 + year : 2000 + year;
    }
    if (year < 1970) {
        throw BadFormatError(kBadTimeString);
    }
    return year;
}

}  // namespace

std::string formatHttpDate(Time time) {
    const int days = time.dayNumber();
    const CalendarDate date = time.date();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kWeekdayNames[(days + 4) % 7], date.day, kMonthNames[date.month - 1], date.year,
                  time.hour(), time.minute(), time.second());
    return text;
}

Duration parseTimeZoneOffset(StringSection zone) {
    if (zone.empty()) {
        return Duration();
    }
    if (*zone.begin() == '+' || *zone.begin() == '-') {
        if (zone.length() != 5) {
            throw BadFormatError(kBadZone);
        }
        const auto hours = static_cast<int>(zone.substr(1, 2).parseNumber(false));
        const auto minutes = static_cast<int>(zone.substr(3, 2).parseNumber(false));
        const Duration offset = Duration::hours(hours) + Duration::minutes(minutes);
        return *zone.begin() == '-' ? -offset : offset;
    }
    for (const auto& named : kNamedZones) {
        if (zone == named.name) {
            return Duration::hours(named.hours);
        }
    }
    throw BadFormatError(kBadZone);
}

Time parseHttpDate(StringSection text) {
    if (text.length() < 4) {
        throw BadFormatError(kBadTimeString);
    }
    if (*text.at(3) == ',') {
        text = text.substr(4);
        text.trim();
    }
    const int day = boundedField(splitAtDelimiter(text, " -", true, false), 1, 31);
    const int month = monthNumber(splitAtDelimiter(text, " -", true, false));
    const int year = readYear(splitAtChar(text, ' ', true));
    const int hour = boundedField(splitAtChar(text, ':', false), 0, 23);
    const int minute = boundedField(splitAtChar(text, ':', false), 0, 59);
    const int second = boundedField(splitAtChar(text, ' ', true), 0, 60);
    const Duration offset = parseTimeZoneOffset(text.trim());
    const int64_t micros = int64_t{dayNumberOf(year, month, day)} * Duration::kMicrosPerDay +
                           Duration::fromParts(hour, minute, second, 0).totalMicroseconds() -
                           offset.totalMicroseconds();
    if (micros < 0) {
        throw BadFormatError(kBadTimeString);
    }
    return Time(static_cast<uint64_t>(micros));
}

}  // namespace quorvel
