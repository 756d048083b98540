using System;
using FillModeAlias = Quorvel.Video.Interfaces.FillMode;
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

        [Test]
        public void GeometryTruncatesToIntegersAndComesBackAsWidthAndHeight()
        {
            var rect = Conversions.toNative(new System.Windows.Rect(1.9, 2.5, 10.2, 20.9));
            Assert.AreEqual(new[] { 1, 2, 12, 23 }, new[] { rect.left, rect.top, rect.right, rect.bottom });
            Assert.AreEqual(new System.Windows.Rect(1, 2, 11, 21), Conversions.fromNative(rect));
            var viewPort = Conversions.toNativeViewPort(new System.Windows.Rect(0.25, 0.5, 0.5, 0.25));
            Assert.AreEqual(0.75, viewPort.right);
            Assert.AreEqual(new System.Windows.Rect(0.25, 0.5, 0.5, 0.25), Conversions.fromNative(viewPort));
            var size = Conversions.toNative(new System.Windows.Size(640.7, 480.2));
            Assert.AreEqual(640, size.width);
            Assert.AreEqual(new System.Windows.Size(640, 480), Conversions.fromNative(size));
            var point = Conversions.toNative(new System.Windows.Point(-3.7, 4.2));
            Assert.AreEqual(-3, point.x, "truncated toward zero");
            Assert.AreEqual(new System.Windows.Point(-3, 4), Conversions.fromNative(point));
        }

        [Test]
        public void AddressesOfOtherFamiliesAndNullUrlsBecomeEmpty()
        {
            var v4 = Conversions.toNative(new System.Net.IPEndPoint(System.Net.IPAddress.Parse("192.0.2.7"), 8080));
            Assert.AreEqual(2, v4.type);
            Assert.AreEqual(new byte[] { 192, 0, 2, 7 }, v4.address);
            Assert.AreEqual(8080, v4.port);
            var v6 = Conversions.toNative(new System.Net.IPEndPoint(System.Net.IPAddress.IPv6Loopback, 443));
            Assert.AreEqual(23, v6.type);
            Assert.AreEqual(new System.Net.IPEndPoint(System.Net.IPAddress.IPv6Loopback, 443), Conversions.fromNative(v6));
            Assert.IsTrue(Conversions.toNative((System.Net.IPEndPoint)null).isEmpty());
            Assert.IsNull(Conversions.fromNative(new NativeSocketAddress()));
            Assert.IsNull(Conversions.fromNative(new NativeSocketAddress { type = 255, address = new byte[4] }), "point-to-point has no end point");
            Assert.AreEqual(string.Empty, Conversions.toNative((Uri)null));
            Assert.AreEqual("https://device.example/x?y=1", Conversions.toNative(new Uri("https://device.example/x?y=1")));
        }

        [Test]
        public void EnumerationsMapTheirKnownNumbersAndFoldTheRest()
        {
            Assert.AreEqual(0, Conversions.toNative((FillModeAlias)5));
            Assert.AreEqual(1, Conversions.toNative(Quorvel.Video.Interfaces.FillMode.Fill));
            Assert.AreEqual(Quorvel.Video.Interfaces.FillMode.Fit, Conversions.fillModeFromNative(5));
            Assert.AreEqual(2, Conversions.toNative(Quorvel.Video.Interfaces.PlaybackState.Started));
            Assert.AreEqual(Quorvel.Video.Interfaces.PlaybackState.NotStarted, Conversions.playbackStateFromNative(7));
            Assert.AreEqual(Quorvel.Video.Interfaces.MediaStatus.Error, Conversions.mediaStatusFromNative(4));
            Assert.AreEqual(0, Conversions.toNative((Quorvel.Video.Interfaces.MediaStatus)9));
            Assert.AreEqual((Quorvel.Video.Interfaces.MediaErrorType)7, Conversions.mediaErrorFromNative(7));
            Assert.AreEqual((Quorvel.Video.Interfaces.MediaErrorType)1, Conversions.mediaErrorFromNative(9));
            var connections = new[] { 0, 1, 2, 3, 4 };
            var expected = new[] { 0, 1, 3, 2, 1 };
            for (var i = 0; i < connections.Length; ++i)
            {
                Assert.AreEqual(expected[i], (int)Conversions.connectionTypeFromNative(connections[i]), "connection type " + connections[i]);
            }
            Assert.AreEqual(0, Conversions.toNative((Quorvel.Video.Interfaces.TextureFilterType)3));
            Assert.AreEqual(Quorvel.Video.Interfaces.TextureFilterType.Anisotropic, Conversions.textureFilterFromNative(2));
        }

        [Test]
        public void EveryStreamErrorReachesTheHostUnderItsOwnName()
        {
            // The engine's stream errors, in the order of their numbers.
            var engine = new[] {
                "NoError", "UnknownError", "ConnectFailed", "ConnectionLost",
                "SenderError", "DecodeError", "NotAuthorized", "StreamLimitReached",
            };
            for (var number = 0; number < engine.Length; ++number)
            {
                Assert.AreEqual(engine[number], Conversions.mediaErrorFromNative(number).ToString(), "stream error " + number);
            }
            foreach (var unknown in new[] { -1, 8, 9, int.MaxValue })
            {
                Assert.AreEqual(Quorvel.Video.Interfaces.MediaErrorType.UnknownError, Conversions.mediaErrorFromNative(unknown), "stream error " + unknown);
            }
        }

        [Test]
        public void TarvoExceptionsSurviveSerialization()
        {
            var formatter = new System.Runtime.Serialization.Formatters.Binary.BinaryFormatter();
            using (var stream = new System.IO.MemoryStream())
            {
                formatter.Serialize(stream, new TarvoException("Failed to create HTTP server for proxy"));
                stream.Position = 0;
                var copy = (TarvoException)formatter.Deserialize(stream);
                Assert.AreEqual("Failed to create HTTP server for proxy", copy.Message);
            }
        }
    }
}
