/*
 * Checks printing, calendar and NTP conversion, and wrapping arithmetic of times and durations
 * against fixed expected values, then samples the real system clocks. Most cases build a value
 * from parts or a raw count and compare its text, its fields or the count. The last test depends
 * on the machine it runs on, since it reads the actual wall clock and performance counter.
 */
#include "foundation/base/time.h"

#include <sstream>

#include <gtest/gtest.h>

#include "foundation/base/system_time_provider.h"

namespace quorvel {
namespace {

struct TimeTextCase {
    uint64_t count;
    timefmt::Precision precision;
    const char* text;
};

TEST(Time, PrintsAtEachPrecision) {
    const uint64_t leapNoon = Time::fromDateTime(2000, 2, 29, 12, 0, 0, 0).toTimestamp();
    // The precisions 7 and 9 are legal values because the enum has a fixed underlying type; they
    // take the default branch and print microseconds. The rows for 0 and the largest count show
    // that the reserved names win over the precision.
    const TimeTextCase cases[] = {
        {0, timefmt::Seconds, "MinTime"},
        {0, timefmt::Milliseconds, "MinTime"},
        {0, timefmt::Microseconds, "MinTime"},
        {UINT64_MAX, timefmt::Seconds, "MaxTime"},
        {UINT64_MAX, timefmt::Milliseconds, "MaxTime"},
        {UINT64_MAX, static_cast<timefmt::Precision>(7), "MaxTime"},
        {1'234'567, timefmt::Seconds, "1970-01-01 00:00:01"},
        {1'234'567, timefmt::Milliseconds, "1970-01-01 00:00:01.234"},
        {1'234'567, timefmt::Microseconds, "1970-01-01 00:00:01.234567"},
        {1'234'567, static_cast<timefmt::Precision>(9), "1970-01-01 00:00:01.234567"},
        {leapNoon, timefmt::Seconds, "2000-02-29 12:00:00"},
        {1, timefmt::Microseconds, "1970-01-01 00:00:00.000001"},
    };
    for (const auto& c : cases) {
        // The count is added to the failure message to tell the rows apart.
        EXPECT_EQ(Time(c.count).toString(c.precision), c.text) << c.count;
    }
}

TEST(Time, CalendarRoundTripsAndOutOfRangeFieldsAddUp) {
    EXPECT_EQ(Time::fromDateTime(1970, 1, 1, 0, 0, 0, 0).toTimestamp(), 0u);
    const Time leap = Time::fromDateTime(2000, 2, 29, 12, 0, 0, 0);
    EXPECT_EQ(leap.date(), (CalendarDate{2000, 2, 29}));
    EXPECT_EQ(leap.hour(), 12);
    EXPECT_EQ(Time::fromDateTime(2024, 1, 1, 10, 75, 0, 0),
              Time::fromDateTime(2024, 1, 1, 11, 15, 0, 0));
    // December 32 is one day past December 31, so it lands on January 1 of the next year.
    EXPECT_EQ(Time::fromDateTime(2023, 12, 32, 0, 0, 0, 0),
              Time::fromDateTime(2024, 1, 1, 0, 0, 0, 0));
    // The days include both sides of the calendar's uneven spots: 59 is 1970-03-01, 11,016 is the
    // leap day of 2000 and 47,482 is 2100-01-01, the start of a century year without a leap day.
    for (int day : {0, 1, 59, 365, 10'957, 11'016, 19'723, 47'482}) {
        const CalendarDate date = calendarDateOf(day);
        EXPECT_EQ(dayNumberOf(date.year, date.month, date.day), day);
    }
    EXPECT_EQ(formatDate(11'016), "2000-02-29");
    EXPECT_EQ(Time::fromDayNumber(1, Duration::hours(1)).toString(timefmt::Seconds),
              "1970-01-02 01:00:00");
}

TEST(Time, PartsAndTruncation) {
    const Time t = Time::fromDateTime(2021, 7, 4, 13, 14, 15, 161718);
    EXPECT_EQ(t.minute(), 14);
    EXPECT_EQ(t.second(), 15);
    EXPECT_EQ(t.microsecond(), 161718);
    EXPECT_EQ(t.truncatedToSecond().microsecond(), 0);
    EXPECT_EQ(t.timeOfDay(), Duration::fromParts(13, 14, 15, 161718));
    EXPECT_EQ(Time::fromSeconds(3).toSeconds(), 3u);
}

TEST(Time, NtpConversions) {
    EXPECT_EQ(Time(0).toNtp() >> 32, 2'208'988'800u);
    EXPECT_EQ(Time(0).toNtp() & 0xFFFFFFFF, 0u);
    EXPECT_EQ(Time::fromNtp(2'208'988'800u, 0), Time(0));
    // NTP second 0 is read as the 2036 rollover, 2^32 - 2,208,988,800 = 2,085,978,496 seconds
    // after 1970.
    EXPECT_EQ(Time::fromNtp(0, 0).toTimestamp(), 2'085'978'496'000'000u);
    EXPECT_EQ(Time::fromNtp(0, 0).toString(timefmt::Seconds), "2036-02-07 06:28:16");
    // This moment in 1968 precedes the epoch, so the unsigned count wraps to just below 2^64.
    EXPECT_EQ(Time::fromNtp(0x80000000u, 0).toTimestamp(), 0ULL - 61'505'152'000'000ULL);
    EXPECT_EQ(Time::fromNtp(2'208'988'800u, 0x80000000u).toTimestamp(), 500'000u);
    EXPECT_EQ(Time(500'000).toNtp() & 0xFFFFFFFF, 0x80000000u);
    // A quarter of a second is exactly 0x40000000 as a fraction, so the truncating divisions lose
    // nothing and the round trip can be compared for equality.
    const Time now = Time::fromDateTime(2026, 12, 26, 8, 0, 0, 250'000);
    const uint64_t ntp = now.toNtp();
    EXPECT_EQ(Time::fromNtp(static_cast<uint32_t>(ntp >> 32), static_cast<uint32_t>(ntp)), now);
}

TEST(Time, ArithmeticWrapsWithoutTrapping) {
    EXPECT_EQ(Time::max() + Duration(1), Time(0));
    EXPECT_EQ(Time(0) - Duration(1), Time::max());
    // The unsigned difference wraps to 2^64 - 10, which reads as -10 once it is signed.
    EXPECT_EQ(Time(10) - Time(20), Duration(-10));
    EXPECT_EQ(Duration::max() + Duration(1), Duration::min());
    EXPECT_EQ(Duration::min().abs(), Duration::min());
    EXPECT_EQ(-Duration::min(), Duration::min());
    // The true product is about 1.86e20, more than 64 bits hold, so the expected value is built
    // with the same unsigned wrapping.
    EXPECT_EQ(Duration::days(INT32_MAX).totalMicroseconds(),
              static_cast<int64_t>(static_cast<uint64_t>(INT32_MAX) * 86'400'000'000ULL));
    EXPECT_LT(Time(5), Time::max());
}

struct DurationTextCase {
    Duration duration;
    timefmt::Precision precision;
    const char* text;
};

TEST(Duration, PrintsSignHoursBeyondADayAndExtremes) {
    const DurationTextCase cases[] = {
        {Duration::milliseconds(-1500), timefmt::Milliseconds, "-00:00:01.500"},
        {Duration::hours(30), timefmt::Seconds, "30:00:00"},
        {Duration::fromParts(1, 2, 3, 456789), timefmt::Microseconds, "01:02:03.456789"},
        {Duration::fromParts(1, 2, 3, 456789), timefmt::Milliseconds, "01:02:03.456"},
        {Duration(-1), timefmt::Microseconds, "-00:00:00.000001"},
        {Duration(), timefmt::Seconds, "00:00:00"},
        {Duration::max(), timefmt::Seconds, "MaxDuration"},
        {Duration::min(), timefmt::Microseconds, "MinDuration"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.duration.toString(c.precision), c.text);
    }
}

// Division truncates toward zero, so totals and parts share the sign and still add up: -90 seconds
// is -1 minute and -30 seconds.
TEST(Duration, TotalsAndPartsKeepTheSign) {
    const Duration d(-90'000'000);
    EXPECT_EQ(d.totalMinutes(), -1);
    EXPECT_EQ(d.secondsPart(), -30);
    EXPECT_EQ(d.totalSeconds(), -90);
    EXPECT_EQ(d.totalMilliseconds(), -90'000);
    EXPECT_EQ(Duration::hours(25).hoursPart(), 1);
    EXPECT_EQ(Duration::hours(25).totalHours(), 25);
    EXPECT_EQ(Duration::fromParts(0, 0, 0, -7).microsecondsPart(), -7);
    EXPECT_EQ(Duration::minutes(-3).minutesPart(), -3);
    EXPECT_EQ(Duration(-5).abs(), Duration(5));
}

TEST(Time, StreamsThroughFormatter) {
    std::ostringstream out;
    // The last value uses the plain operator, which asks for microseconds, yet a zero time still
    // prints its name.
    out << timefmt::Format{Time(1'234'567), timefmt::Milliseconds} << " "
        << timefmt::Format{Duration::seconds(2), timefmt::Seconds} << " " << Time(0);
    EXPECT_EQ(out.str(), "1970-01-01 00:00:01.234 00:00:02 MinTime");
}

TEST(SystemTimeProvider, SteadyStartsNearZeroAndNeverDecreases) {
    SystemTimeProvider provider;
    SteadyTime previous = provider.steadyNow();
    // The provider subtracts the counter value taken in its constructor, so a first reading of a
    // second or more would mean that the base was not applied.
    EXPECT_LT(previous.count(), 1'000'000);
    for (int i = 0; i < 10'000; ++i) {
        const SteadyTime next = provider.steadyNow();
        // The assertion ends the test at the first step backwards, which avoids thousands of
        // repeated failures.
        ASSERT_GE(next, previous);
        previous = next;
    }
    const Time now = provider.now();
    // The wide bounds catch a wrong epoch or unit: a count still based on 1601 would land more
    // than three centuries too late, beyond 2200.
    EXPECT_GT(now, Time::fromDateTime(2020, 1, 1, 0, 0, 0, 0));
    EXPECT_LT(now, Time::fromDateTime(2200, 1, 1, 0, 0, 0, 0));
}

}  // namespace
}  // namespace quorvel
