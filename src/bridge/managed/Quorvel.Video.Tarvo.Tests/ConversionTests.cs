using System;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // The tests run in a zone east of UTC (Asia/Kolkata, +05:30), so that a local
    // time taken as UTC is off by hours.
    [TestFixture]
    public class ConversionTests
    {
        private const ulong JanuaryFirst2024 = 1704067200000000;

        [Test]
        public void DateTimesOfEveryKindBecomeMicrosecondsSince1970Utc()
        {
            Assert.AreNotEqual(TimeSpan.Zero, TimeZoneInfo.Local.GetUtcOffset(new DateTime(2024, 1, 1)), "the test needs a zone other than UTC");
            var utc = new DateTime(2024, 1, 1, 0, 0, 0, DateTimeKind.Utc);
            Assert.AreEqual(JanuaryFirst2024, Conversions.toNative(utc));
            Assert.AreEqual(JanuaryFirst2024, Conversions.toNative(utc.ToLocalTime()), "a local time is taken to UTC first");
            Assert.AreEqual(JanuaryFirst2024, Conversions.toNative(DateTime.SpecifyKind(utc, DateTimeKind.Unspecified)));
            Assert.AreEqual(JanuaryFirst2024 + 1, Conversions.toNative(utc.AddTicks(19)), "tenths of a microsecond are truncated");
            var epoch = new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc);
            Assert.AreEqual(0ul, Conversions.toNative(epoch));
            Assert.AreEqual(0ul, Conversions.toNative(epoch.AddTicks(1)));
            Assert.AreEqual(0ul, Conversions.toNative(epoch.AddYears(-1)), "before 1970 is the minimum time");
        }

        [Test]
        public void TimesBecomeUtcDateTimesAndTheExtremesStayInRange()
        {
            Assert.IsNull(Conversions.fromNative(0ul));
            var converted = Conversions.fromNative(JanuaryFirst2024).Value;
            Assert.AreEqual(DateTimeKind.Utc, converted.Kind);
            Assert.AreEqual(new DateTime(2024, 1, 1, 0, 0, 0, DateTimeKind.Utc), converted);
            var largest = Conversions.fromNative(Conversions.MaxTime).Value;
            Assert.AreEqual(DateTime.MaxValue.Ticks, largest.Ticks, "the largest Time is the largest DateTime");
            Assert.AreEqual(DateTimeKind.Utc, largest.Kind);
            Assert.AreEqual(DateTime.MaxValue.Ticks, Conversions.fromNative(ulong.MaxValue / 2).Value.Ticks);
            Assert.AreEqual(Conversions.MaxTime, Conversions.toNative(DateTime.MaxValue));
        }

        [Test]
        public void DurationsTruncateToMicrosecondsAndTheExtremesStayInRange()
        {
            Assert.AreEqual(1500000L, Conversions.toNative(TimeSpan.FromMilliseconds(1500)));
            Assert.AreEqual(0L, Conversions.toNative(TimeSpan.FromTicks(9)));
            Assert.AreEqual(TimeSpan.FromMilliseconds(1500), Conversions.fromNative(1500000L));
            Assert.AreEqual(TimeSpan.MaxValue, Conversions.fromNative(long.MaxValue));
            Assert.AreEqual(TimeSpan.MinValue, Conversions.fromNative(long.MinValue));
        }
    }
}
