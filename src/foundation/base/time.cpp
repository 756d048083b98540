/*
 * Converts microsecond counts to calendar dates, NTP timestamps and text, and builds them from
 * dates and NTP. Calendar work passes through a day number: a time is divided down to its day and
 * then split into year, month and day, while building a time runs the other way. Text is formatted
 * into a buffer the caller supplies, and the string and stream forms call that same code with a
 * local buffer.
 */
#include "foundation/base/time.h"

#include <cstdio>
#include <ostream>

namespace quorvel {
namespace {

constexpr uint64_t kMicrosPerDay = static_cast<uint64_t>(Duration::kMicrosPerDay);
// 2,208,988,800 s from 1900 to 1970, less 2^31, in microseconds.
constexpr uint64_t kNtpEraShiftMicros = 61'505'152'000'000ULL;

}  // namespace

// Counts years from March, so that a leap day falls at the end of its year: January and February
// become months 10 and 11 of the year before. For 2000-02-29, a is 1, y is 6799 and m is 11; the
// sum is 29 + 337 + 2,481,635 + 1,699 - 67 + 16 = 2,483,649, and subtracting the constant gives
// day 11,016.
int dayNumberOf(int year, int month, int day) {
    const int a = (14 - month) / 12;
    const uint16_t y = static_cast<uint16_t>(year + 4800 - a);
    const int64_t m = int64_t{month} + 12 * a - 3;
    // Wide arithmetic, then the int of the result: out-of-range days wrap, never trap.
    return static_cast<int>(int64_t{day} + (153 * m + 2) / 5 + 365 * int64_t{y} + y / 4 - y / 100 +
                            y / 400 - 2'472'633);
}

// Undoes dayNumberOf by peeling off centuries (b), years (d) and months from March (m). Day 11,016
// gives a = 2,483,648, b = 67, c = 36,524, d = 99, e = 365 and m = 11, which is 2000-02-29. The m
// / 10 terms move January and February back into the following calendar year.
CalendarDate calendarDateOf(int dayNumber) {
    const int64_t a = static_cast<int64_t>(dayNumber) + 2'472'632;
    const int64_t b = (4 * a + 3) / 146'097;
    const int64_t c = a - 146'097 * b / 4;
    const int64_t d = (4 * c + 3) / 1'461;
    const int64_t e = c - 1'461 * d / 4;
    const int64_t m = (5 * e + 2) / 153;
    CalendarDate date;
    date.day = static_cast<int16_t>(e - (153 * m + 2) / 5 + 1);
    date.month = static_cast<int16_t>(m + 3 - 12 * (m / 10));
    date.year = static_cast<int16_t>(100 * b + d - 4'800 + m / 10);
    return date;
}

std::string formatDate(int dayNumber) {
    const CalendarDate date = calendarDateOf(dayNumber);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

// A negative time of day wraps in the unsigned sum and so subtracts: day 1 with minus one hour is
// 23:00 on day 0.
Time Time::fromDayNumber(int day, Duration timeOfDay) {
    const uint64_t days = static_cast<uint64_t>(static_cast<int64_t>(day));
    return Time(days * kMicrosPerDay + static_cast<uint64_t>(timeOfDay.totalMicroseconds()));
}

Time Time::fromDateTime(int year, int month, int day, int hour, int minute, int second,
                        int microsecond) {
    // Fields are widened before they are multiplied, and a negative one wraps and then cancels in
    // the unsigned sum, so minute -1 takes off 60 seconds.
    const auto days = static_cast<uint64_t>(static_cast<int64_t>(dayNumberOf(year, month, day)));
    const uint64_t seconds = days * 86'400ULL + static_cast<uint64_t>(int64_t{hour} * 3'600) +
                             static_cast<uint64_t>(int64_t{minute} * 60) +
                             static_cast<uint64_t>(int64_t{second});
    return Time(seconds * 1'000'000ULL + static_cast<uint64_t>(int64_t{microsecond}));
}

Time Time::fromNtp(uint32_t seconds, uint32_t fraction) {
    // Adding 2^31 modulo 2^32 flips the top bit, which puts both NTP ranges in one ascending
    // order: 0x80000000 becomes 0 and 0 becomes 2^31. Seconds 2,208,988,800 become 61,505,152,
    // exactly the shift subtracted below, so the result is 0. Moments before 1970 wrap to very
    // large counts.
    const uint64_t shifted = static_cast<uint32_t>(seconds + 0x80000000U);
    const uint64_t micros = (static_cast<uint64_t>(fraction) * 1'000'000ULL) >> 32;
    return Time(shifted * 1'000'000ULL + micros - kNtpEraShiftMicros);
}

uint64_t Time::toNtp() const {
    const uint64_t seconds = count_ / 1'000'000ULL;
    const uint64_t micros = count_ % 1'000'000ULL;
    // The remainder is below 1,000,000, so the shift fits 64 bits and the fraction stays below
    // 2^32, never carrying into the seconds. Half a second, 500,000, gives 0x80000000.
    const uint64_t fraction = (micros << 32) / 1'000'000ULL;
    const uint64_t ntpSeconds = (seconds + 2'208'988'800ULL) & 0xFFFFFFFFULL;
    return (ntpSeconds << 32) + fraction;
}

int Time::dayNumber() const {
    return static_cast<int>(count_ / kMicrosPerDay);
}
int Time::hour() const {
    return static_cast<int>((count_ / 3'600'000'000ULL) % 24);
}
int Time::minute() const {
    return static_cast<int>((count_ / 60'000'000ULL) % 60);
}
int Time::second() const {
    return static_cast<int>((count_ / 1'000'000ULL) % 60);
}
int Time::microsecond() const {
    return static_cast<int>(count_ % 1'000'000ULL);
}
Duration Time::timeOfDay() const {
    return Duration(static_cast<int64_t>(count_ % kMicrosPerDay));
}
Time Time::truncatedToSecond() const {
    return Time(count_ - count_ % 1'000'000ULL);
}
CalendarDate Time::date() const {
    return calendarDateOf(dayNumber());
}

const char* Time::toString(TimeTextBuffer& buffer, timefmt::Precision precision) const {
    // The two reserved counts are tested first; otherwise 0 would print as the first moment of
    // 1970.
    if (count_ == 0) {
        std::snprintf(buffer, sizeof buffer, "MinTime");
        return buffer;
    }
    if (count_ == UINT64_MAX) {
        std::snprintf(buffer, sizeof buffer, "MaxTime");
        return buffer;
    }
    const CalendarDate d = date();
    const int micros = microsecond();
    switch (precision) {
        case timefmt::Seconds:
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month,
                          d.day, hour(), minute(), second());
            break;
        case timefmt::Milliseconds:
            // The division cuts digits off and does not round: 234,567 microseconds print as .234.
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year,
                          d.month, d.day, hour(), minute(), second(), micros / 1000);
            break;
        default:
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06d", d.year,
                          d.month, d.day, hour(), minute(), second(), micros);
            break;
    }
    return buffer;
}

std::string Time::toString(timefmt::Precision precision) const {
    TimeTextBuffer buffer;
    return toString(buffer, precision);
}

const char* Duration::toString(TimeTextBuffer& buffer, timefmt::Precision precision) const {
    if (count_ == INT64_MAX) {
        std::snprintf(buffer, sizeof buffer, "MaxDuration");
        return buffer;
    }
    if (count_ == INT64_MIN) {
        std::snprintf(buffer, sizeof buffer, "MinDuration");
        return buffer;
    }
    // The sign is printed separately, so the fields are taken from the magnitude; a negative count
    // would put a minus sign in each nonzero field. Hours are not reduced to a day: 30 hours print
    // as 30:00:00.
    const uint64_t magnitude = static_cast<uint64_t>(abs().count_);
    const auto hours = static_cast<int32_t>(magnitude / 3'600'000'000ULL);
    const auto minutes = static_cast<int>((magnitude / 60'000'000ULL) % 60);
    const auto seconds = static_cast<int>((magnitude / 1'000'000ULL) % 60);
    const auto micros = static_cast<int>(magnitude % 1'000'000ULL);
    const char* sign = count_ < 0 ? "-" : "";
    switch (precision) {
        case timefmt::Seconds:
            std::snprintf(buffer, sizeof buffer, "%s%02d:%02d:%02d", sign, hours, minutes, seconds);
            break;
        case timefmt::Milliseconds:
            std::snprintf(buffer, sizeof buffer, "%s%02d:%02d:%02d.%03d", sign, hours, minutes,
                          seconds, micros / 1000);
            break;
        default:
            std::snprintf(buffer, sizeof buffer, "%s%02d:%02d:%02d.%06d", sign, hours, minutes,
                          seconds, micros);
            break;
    }
    return buffer;
}

std::string Duration::toString(timefmt::Precision precision) const {
    TimeTextBuffer buffer;
    return toString(buffer, precision);
}

namespace timefmt {
std::ostream& operator<<(std::ostream& out, const Format<Time>& f) {
    // The returned pointer refers to this buffer, which must stay alive until the stream has taken
    // the text.
    TimeTextBuffer buffer;
    return out << f.value.toString(buffer, f.precision);
}
std::ostream& operator<<(std::ostream& out, const Format<Duration>& f) {
    TimeTextBuffer buffer;
    return out << f.value.toString(buffer, f.precision);
}
}  // namespace timefmt

std::ostream& operator<<(std::ostream& out, const Time& t) {
    return out << timefmt::Format{t, timefmt::Microseconds};
}
std::ostream& operator<<(std::ostream& out, const Duration& d) {
    return out << timefmt::Format{d, timefmt::Microseconds};
}

}  // namespace quorvel
