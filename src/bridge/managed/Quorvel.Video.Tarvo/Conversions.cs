using System;

namespace Quorvel.Video.Tarvo
{
    // Values between their .NET and native forms. Native Time is microseconds since
    // 1970-01-01 UTC as an unsigned 64-bit count (0 none, all bits set never);
    // Duration is signed microseconds.
    public static class Conversions
    {
        private const long EpochTicks = 621355968000000000;
        private const long TicksPerMicrosecond = 10;

        public const ulong MaxTime = ulong.MaxValue;

        // A local time is taken to UTC first; an unspecified one counts as UTC. Times
        // before 1970 give the minimum Time and the largest DateTime the maximum.
        public static ulong toNative(DateTime time)
        {
            if (time == DateTime.MaxValue)
            {
                return MaxTime;
            }
            var utc = time.Kind == DateTimeKind.Local ? time.ToUniversalTime() : time;
            var ticks = utc.Ticks - EpochTicks;
            return ticks <= 0 ? 0 : (ulong)(ticks / TicksPerMicrosecond);
        }

        // Time 0 gives null; a Time beyond the last DateTime (the maximum among them)
        // gives the largest DateTime, of kind UTC like every other result.
        public static DateTime? fromNative(ulong time)
        {
            if (time == 0)
            {
                return null;
            }
            var lastMicros = (ulong)((DateTime.MaxValue.Ticks - EpochTicks) / TicksPerMicrosecond);
            if (time > lastMicros)
            {
                return DateTime.SpecifyKind(DateTime.MaxValue, DateTimeKind.Utc);
            }
            return new DateTime((long)time * TicksPerMicrosecond + EpochTicks, DateTimeKind.Utc);
        }

        public static long toNative(TimeSpan duration)
        {
            return duration.Ticks / TicksPerMicrosecond;
        }

        // Durations beyond TimeSpan's range give its largest or smallest value.
        public static TimeSpan fromNative(long micros)
        {
            if (micros > TimeSpan.MaxValue.Ticks / TicksPerMicrosecond)
            {
                return TimeSpan.MaxValue;
            }
            if (micros < TimeSpan.MinValue.Ticks / TicksPerMicrosecond)
            {
                return TimeSpan.MinValue;
            }
            return TimeSpan.FromTicks(micros * TicksPerMicrosecond);
        }

        // A log record's time: the default DateTime for none.
        internal static DateTime LogTime(ulong time)
        {
            return time == 0 ? default(DateTime) : fromNative(time).Value;
        }
    }
}
