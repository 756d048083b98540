#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

// Wall-clock times, durations and steady times, all in microseconds. Plain 8-byte
// values, usable on any thread. Arithmetic wraps around like the unsigned and
// two's-complement counts it is made of; nothing here can trap on overflow.
namespace quorvel {

namespace timefmt {
// Any value other than Seconds and Milliseconds formats as microseconds.
enum Precision : int32_t { Seconds = 0, Milliseconds = 1, Microseconds = 2 };
}  // namespace timefmt

// Room for the longest text either type prints, with its terminator.
using TimeTextBuffer = char[32];

class Duration {
public:
    static constexpr int64_t kMicrosPerMilli = 1'000;
    static constexpr int64_t kMicrosPerSecond = 1'000'000;
    static constexpr int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
    static constexpr int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
    static constexpr int64_t kMicrosPerDay = 24 * kMicrosPerHour;

    constexpr Duration() = default;
    constexpr explicit Duration(int64_t micros) : count_(micros) {}

    static constexpr Duration max() { return Duration(INT64_MAX); }
    static constexpr Duration min() { return Duration(INT64_MIN); }

    static constexpr Duration days(int n) { return Duration(wrapMul(n, kMicrosPerDay)); }
    static constexpr Duration hours(int n) { return Duration(wrapMul(n, kMicrosPerHour)); }
    static constexpr Duration minutes(int n) { return Duration(wrapMul(n, kMicrosPerMinute)); }
    static constexpr Duration seconds(int64_t n) { return Duration(wrapMul(n, kMicrosPerSecond)); }
    static constexpr Duration milliseconds(int64_t n) {
        return Duration(wrapMul(n, kMicrosPerMilli));
    }
    static constexpr Duration microseconds(int64_t n) { return Duration(n); }
    static constexpr Duration fromParts(int hours, int minutes, int seconds, int micros) {
        const int64_t totalMinutes = wrapAdd(wrapMul(hours, 60), minutes);
        const int64_t totalSeconds = wrapAdd(wrapMul(totalMinutes, 60), seconds);
        return Duration(wrapAdd(wrapMul(totalSeconds, kMicrosPerSecond), micros));
    }

    constexpr int64_t totalMicroseconds() const { return count_; }
    constexpr int64_t totalMilliseconds() const { return count_ / kMicrosPerMilli; }
    constexpr int64_t totalSeconds() const { return count_ / kMicrosPerSecond; }
    constexpr int64_t totalMinutes() const { return count_ / kMicrosPerMinute; }
    constexpr int64_t totalHours() const { return count_ / kMicrosPerHour; }

    constexpr int32_t hoursPart() const { return static_cast<int32_t>(totalHours() % 24); }
    constexpr int32_t minutesPart() const { return static_cast<int32_t>(totalMinutes() % 60); }
    constexpr int32_t secondsPart() const { return static_cast<int32_t>(totalSeconds() % 60); }
    constexpr int32_t microsecondsPart() const {
        return static_cast<int32_t>(count_ % kMicrosPerSecond);
    }

    // The smallest duration has no positive counterpart and stays as it is.
    constexpr Duration abs() const {
        return count_ < 0 ? Duration(static_cast<int64_t>(0ULL - static_cast<uint64_t>(count_)))
                          : *this;
    }

    // Writes at most 26 characters and a terminator into `buffer`; returns it.
    const char* toString(TimeTextBuffer& buffer, timefmt::Precision precision) const;
    std::string toString(timefmt::Precision precision = timefmt::Microseconds) const;

    constexpr auto operator<=>(const Duration&) const = default;
    constexpr Duration operator-() const {
        return Duration(static_cast<int64_t>(0ULL - static_cast<uint64_t>(count_)));
    }
    constexpr Duration operator+(Duration other) const {
        return Duration(wrapAdd(count_, other.count_));
    }
    constexpr Duration operator-(Duration other) const { return *this + (-other); }
    constexpr Duration& operator+=(Duration other) { return *this = *this + other; }
    constexpr Duration& operator-=(Duration other) { return *this = *this - other; }

private:
    static constexpr int64_t wrapMul(int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
    }
    static constexpr int64_t wrapAdd(int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }

    int64_t count_ = 0;
};

// Year, month (1-12) and day (1-31) of the proleptic Gregorian calendar.
struct CalendarDate {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    constexpr bool operator==(const CalendarDate&) const = default;
};

// Microseconds since 1970-01-01 00:00:00 UTC. 0 means "no time set" and prints as
// "MinTime"; all bits set means "never" and prints as "MaxTime".
class Time {
public:
    constexpr Time() = default;
    constexpr explicit Time(uint64_t micros) : count_(micros) {}

    static constexpr Time max() { return Time(UINT64_MAX); }
    static constexpr Time min() { return Time(0); }

    static constexpr Time fromSeconds(uint64_t seconds) { return Time(seconds * 1'000'000ULL); }
    static Time fromDayNumber(int day, Duration timeOfDay);
    // Out-of-range fields add up (minute 75 is an hour and a quarter); the month
    // must lie in 1-12 for the result to mean anything.
    static Time fromDateTime(int year, int month, int day, int hour, int minute, int second,
                             int microsecond);
    // NTP seconds with the top bit set lie in 1968-2036, those without in 2036-2104.
    static Time fromNtp(uint32_t seconds, uint32_t fraction);

    constexpr uint64_t toTimestamp() const { return count_; }
    constexpr bool isValid() const { return count_ != 0; }
    constexpr uint64_t toSeconds() const { return count_ / 1'000'000ULL; }
    uint64_t toNtp() const;

    int dayNumber() const;
    int hour() const;
    int minute() const;
    int second() const;
    int microsecond() const;
    Duration timeOfDay() const;
    Time truncatedToSecond() const;
    CalendarDate date() const;

    const char* toString(TimeTextBuffer& buffer, timefmt::Precision precision) const;
    std::string toString(timefmt::Precision precision = timefmt::Microseconds) const;

    constexpr auto operator<=>(const Time&) const = default;
    constexpr Duration operator-(Time other) const {
        return Duration(static_cast<int64_t>(count_ - other.count_));
    }
    constexpr Time operator+(Duration d) const {
        return Time(count_ + static_cast<uint64_t>(d.totalMicroseconds()));
    }
    constexpr Time operator-(Duration d) const {
        return Time(count_ - static_cast<uint64_t>(d.totalMicroseconds()));
    }
    constexpr Time& operator+=(Duration d) { return *this = *this + d; }
    constexpr Time& operator-=(Duration d) { return *this = *this - d; }

private:
    uint64_t count_ = 0;
};

// Microseconds on a monotonic clock; only differences from one provider mean anything.
class SteadyTime {
public:
    constexpr SteadyTime() = default;
    constexpr explicit SteadyTime(int64_t micros) : count_(micros) {}
    constexpr int64_t count() const { return count_; }
    constexpr auto operator<=>(const SteadyTime&) const = default;
    constexpr Duration operator-(SteadyTime other) const {
        return Duration(static_cast<int64_t>(static_cast<uint64_t>(count_) -
                                             static_cast<uint64_t>(other.count_)));
    }
    constexpr SteadyTime operator+(Duration d) const {
        return SteadyTime(static_cast<int64_t>(static_cast<uint64_t>(count_) +
                                               static_cast<uint64_t>(d.totalMicroseconds())));
    }

private:
    int64_t count_ = 0;
};

// "%04d-%02d-%02d" of a day number since 1970-01-01.
std::string formatDate(int dayNumber);
// Day number since 1970-01-01 of a calendar date, and back.
int dayNumberOf(int year, int month, int day);
CalendarDate calendarDateOf(int dayNumber);

// Pairs a value with a precision so that it can be written to a stream:
// `out << timefmt::Format{time, timefmt::Milliseconds}`.
namespace timefmt {
template <typename Value>
struct Format {
    Value value;
    Precision precision = Microseconds;
};
template <typename Value>
Format(Value, Precision) -> Format<Value>;
std::ostream& operator<<(std::ostream& out, const Format<Time>& f);
std::ostream& operator<<(std::ostream& out, const Format<Duration>& f);
}  // namespace timefmt

std::ostream& operator<<(std::ostream& out, const Time& t);
std::ostream& operator<<(std::ostream& out, const Duration& d);

}  // namespace quorvel
