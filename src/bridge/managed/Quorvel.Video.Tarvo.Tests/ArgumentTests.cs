using System;
using System.Windows;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // Each bad value a host might hand over is refused where it is given, as the .NET
    // exception a host expects, and leaves the object as it was.
    [TestFixture]
    public class ArgumentTests
    {
        private TarvoContext context;
        private D3dVideoSurface surface;
        private VideoPane pane;
        private VideoPlaybackGroup group;

        [SetUp]
        public void MakeObjects()
        {
            context = new TarvoContext();
            surface = new D3dVideoSurface(context, 160, 120);
            pane = (VideoPane)surface.CreatePane();
            group = new VideoPlaybackGroup(context);
        }

        [TearDown]
        public void DisposeObjects()
        {
            Logging.ResetLogLevels();
            group.Dispose();
            pane.Dispose();
            surface.Dispose();
            context.Dispose();
        }

        [Test]
        public void BadArgumentsAreRefusedWithTheExceptionAHostExpects()
        {
            var factory = new HttpProxyFactory(context);
            var cases = new[]
            {
                Case<ArgumentNullException>("RemovePane(null)", "pane", () => surface.RemovePane(null)),
                Case<ArgumentNullException>("CreateProxy(null)", "baseUrl", () => factory.CreateProxy(null)),
                Case<ArgumentException>("CreateProxy(ftp)", "baseUrl", () => factory.CreateProxy(new Uri("ftp://device.example/"))),
                Case<ArgumentNullException>("surface of no context", "context", () => new D3dVideoSurface(null, 160, 120)),
                Case<ArgumentOutOfRangeException>("surface 0x0", "width", () => new D3dVideoSurface(context, 0, 0)),
                Case<ArgumentOutOfRangeException>("surface of negative height", "height", () => new D3dVideoSurface(context, 160, -1)),
                Case<ArgumentOutOfRangeException>("surface over the device's limit", "width", () => new D3dVideoSurface(context, 16385, 120)),
                Case<ArgumentOutOfRangeException>("resize to 0x0", "size", () => surface.Resize(new Size(0, 0))),
                Case<ArgumentNullException>("Crc32 of no bytes", "bytes", () => new Crc32().Update(null, 0, 1)),
                Case<ArgumentOutOfRangeException>("Crc32 negative offset", "offset", () => new Crc32().Update(new byte[4], -1, 1)),
                Case<ArgumentOutOfRangeException>("speed NaN", "value", () => group.Speed = double.NaN),
                Case<ArgumentOutOfRangeException>("speed +Infinity", "value", () => group.Speed = double.PositiveInfinity),
                Case<ArgumentOutOfRangeException>("speed -Infinity", "value", () => group.Speed = double.NegativeInfinity),
                Case<ArgumentOutOfRangeException>("speed 1e9", "value", () => group.Speed = 1e9),
                Case<ArgumentOutOfRangeException>("view port NaN", "value", () => pane.ViewPort = new Rect(double.NaN, 0, 1, 1)),
                Case<ArgumentOutOfRangeException>("view port Rect.Empty", "value", () => pane.ViewPort = Rect.Empty),
                Case<ArgumentOutOfRangeException>("view port of no area", "value", () => pane.ViewPort = new Rect(0.25, 0.25, 0, 0.5)),
                Case<ArgumentOutOfRangeException>("view port past 1", "value", () => pane.ViewPort = new Rect(0.5, 0.5, 0.75, 0.25)),
                Case<ArgumentOutOfRangeException>("view port before 0", "value", () => pane.ViewPort = new Rect(-0.1, 0, 0.5, 0.5)),
                Case<ArgumentOutOfRangeException>("position of 1e10", "value", () => pane.RequestedPosition = new Rect(0, 0, 1e10, 1e10)),
                Case<ArgumentOutOfRangeException>("position Rect.Empty", "value", () => pane.RequestedPosition = Rect.Empty),
                Case<ArgumentOutOfRangeException>("log level 99", "level", () => Logging.SetLogLevel((LogLevel)99)),
                Case<ArgumentOutOfRangeException>("channel log level 0", "level", () => Logging.SetLogLevel("tarvodecoderfactory", (LogLevel)0)),
            };
            var viewPort = pane.ViewPort;
            var position = pane.RequestedPosition;
            var speed = group.Speed;
            foreach (var c in cases)
            {
                var thrown = Assert.Throws(c.Item2, c.Item4, c.Item1);
                Assert.AreEqual(c.Item3, ((ArgumentException)thrown).ParamName, c.Item1);
            }
            Assert.AreEqual(viewPort, pane.ViewPort, "refused view ports change nothing");
            Assert.AreEqual(position, pane.RequestedPosition, "refused positions change nothing");
            Assert.AreEqual(speed, group.Speed, "refused speeds change nothing");
        }

        [Test]
        public void TheValuesAtTheEdgesAreTaken()
        {
            pane.ViewPort = new Rect(0, 0, 1, 1);
            pane.ViewPort = new Rect(0.25, 0.5, 0.5, 0.5);
            Assert.AreEqual(new Rect(0.25, 0.5, 0.5, 0.5), pane.ViewPort);
            pane.RequestedPosition = new Rect(-10, -10, 100, 100);
            Assert.AreEqual(new Rect(-10, -10, 100, 100), pane.RequestedPosition);
            foreach (var speed in new[] { -Arguments.MaxSpeed, -1.0, 0.0, 0.5, Arguments.MaxSpeed })
            {
                group.Speed = speed;
                Assert.AreEqual(speed, group.Speed);
            }
            using (new D3dVideoSurface(context, 1, 1))
            using (new D3dVideoSurface(context, Arguments.MaxSurfaceSide, 1))
            {
            }
            Logging.SetLogLevel(LogLevel.Spam);
            Logging.SetLogLevel("tarvodecoderfactory", LogLevel.Fatal);
        }

        private static Tuple<string, Type, string, TestDelegate> Case<T>(string what, string parameter, TestDelegate call)
        {
            return Tuple.Create(what, typeof(T), parameter, call);
        }
    }
}
