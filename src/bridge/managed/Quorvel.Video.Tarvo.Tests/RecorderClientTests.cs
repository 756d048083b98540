using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class RecorderClientTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        private sealed class SilentRequester : IStreamTokenRequester
        {
            public void RequestStreamToken(StreamTokenCallback callback)
            {
            }
        }

        // Records which cameras of which recorder it was asked for; answers with a
        // requester or null.
        private sealed class RecordingFactory : IStreamTokenRequesterFactory
        {
            internal readonly List<string> Cameras = new List<string>();
            internal bool ReturnNull;

            public IStreamTokenRequester CreateRequester(string cameraId, IPEndPoint recorder)
            {
                Cameras.Add(cameraId + " at " + recorder);
                return ReturnNull ? null : new SilentRequester();
            }

            public IStreamTokenRequester CreateRequester(string cameraId, string deviceId)
            {
                Cameras.Add(cameraId + " of " + deviceId);
                return ReturnNull ? null : new SilentRequester();
            }
        }

        [TearDown]
        public void ClearFailures()
        {
            NativeFailure.ClearAll();
        }

        [Test]
        public void OnlyARecorderElsewhereAsksTheHostForATokenRequester()
        {
            var cases = new[]
            {
                Tuple.Create("127.0.0.1", false, false),
                Tuple.Create("127.0.0.2", false, false),
                Tuple.Create("::1", false, false),
                Tuple.Create("192.0.2.10", false, true),
                Tuple.Create("192.0.2.11", false, true),
                Tuple.Create("2001:db8::5", true, true),
            };
            using (var context = new TarvoContext())
            {
                foreach (var c in cases)
                {
                    var factory = new RecordingFactory { ReturnNull = c.Item2 };
                    context.StreamTokenRequesterFactory = factory;
                    var recorder = new IPEndPoint(IPAddress.Parse(c.Item1), 8443);
                    using (var controller = new RyxStreamController(context, recorder, true, "camera-7", "main", new Uri("rtsp://cam/main"), 3))
                    using (var native = controller.getNative())
                    {
                        Assert.IsTrue(native.isNotNull(), c.Item1);
                    }
                    var asked = c.Item3 ? new[] { "camera-7 at " + recorder } : new string[0];
                    Assert.AreEqual(asked, factory.Cameras.ToArray(), "the same camera id on another recorder is another camera");
                }
            }
        }

        [Test]
        public void DisposingTwiceRaisesDisconnectedOnceOnTheDisposingThread()
        {
            using (var context = new TarvoContext())
            {
                var controller = new RyxStreamController(context, new IPEndPoint(IPAddress.Loopback, 80), false, "camera-1", "main", null, 1);
                var raised = new List<Tuple<object, int>>();
                controller.Disconnected += (sender, args) =>
                {
                    Assert.AreSame(EventArgs.Empty, args);
                    raised.Add(Tuple.Create(sender, Thread.CurrentThread.ManagedThreadId));
                };
                var disposer = new Thread(() => controller.Dispose());
                disposer.Start();
                Assert.IsTrue(disposer.Join(Deadline));
                controller.Dispose();
                Assert.AreEqual(1, raised.Count);
                Assert.AreSame(controller, raised[0].Item1);
                Assert.AreEqual(disposer.ManagedThreadId, raised[0].Item2);
                using (var native = controller.getNative())
                {
                    Assert.IsFalse(native.isNotNull());
                }
            }
        }

        [Test]
        public void ConstructorsTurnNativeFailuresIntoTarvoException()
        {
            var recorder = new IPEndPoint(IPAddress.Loopback, 80);
            var cases = new[]
            {
                Tuple.Create<string, Action<TarvoContext>>("tarvo_stream_controller_create", context => new RyxStreamController(context, recorder, false, "camera-1", "main", null, 1)),
                Tuple.Create<string, Action<TarvoContext>>("tarvo_ptz_client_create", context => new RyxPtzClient(context, recorder, false, "camera-1")),
            };
            using (var context = new TarvoContext())
            {
                foreach (var c in cases)
                {
                    NativeFailure.Inject(c.Item1, "no recorder today");
                    var failure = Assert.Throws<TarvoException>(() => c.Item2(context), c.Item1);
                    Assert.AreEqual("no recorder today", failure.Message);
                    // The lock was given back: another thread can take it.
                    var other = new Thread(() => { using (context.LockReactor()) { } });
                    other.Start();
                    Assert.IsTrue(other.Join(Deadline), c.Item1);
                }
            }
        }

        // The request head a client sent on `connection`, up to its blank line.
        internal static string ReadHead(TcpClient connection)
        {
            connection.ReceiveTimeout = (int)Deadline.TotalMilliseconds;
            var stream = connection.GetStream();
            var head = new StringBuilder();
            while (!head.ToString().EndsWith("\r\n\r\n") && head.Length < 8192)
            {
                var next = stream.ReadByte();
                if (next < 0)
                {
                    break;
                }
                head.Append((char)next);
            }
            return head.ToString();
        }

        [Test]
        public void PtzClientOpensThePtzServicePathAndRefusesASecondConnect()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            try
            {
                using (var running = new RunningContext())
                using (var ptz = new RyxPtzClient(running.Context, (IPEndPoint)listener.LocalEndpoint, false, "camera-4"))
                {
                    ptz.PanTiltZoom(null, null, 0.5);
                    ptz.SetBearerToken("bearer");
                    ptz.StartConnect();
                    var accepted = listener.BeginAcceptTcpClient(null, null);
                    Assert.IsTrue(accepted.AsyncWaitHandle.WaitOne(Deadline), "the PTZ client did not connect");
                    using (var connection = listener.EndAcceptTcpClient(accepted))
                    {
                        var head = ReadHead(connection);
                        StringAssert.StartsWith("GET /ws/ryxptz HTTP/1.1\r\n", head);
                        StringAssert.Contains("Upgrade: websocket", head);
                        var second = Assert.Throws<SEHException>(() => ptz.StartConnect());
                        Assert.AreEqual("RyxPtzClient: Already connecting or connected", second.Message);
                    }
                }
            }
            finally
            {
                listener.Stop();
            }
        }

        [Test]
        public void PtzCommandsReachTheSimulatedCameraWithTheBearerTokenAndOnlyTheAxesGiven()
        {
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            using (var ptz = new RyxPtzClient(running.Context, simulator.Web, false, "camera-1"))
            {
                ptz.PanTiltZoom(null, null, 0.5);
                ptz.SetBearerToken("bearer-1");
                ptz.StartConnect();
                var zoomOnly = simulator.WaitForLine(new Regex("^ptz camera-1 "), Deadline);
                Assert.AreEqual("ptz camera-1 pan=- tilt=- zoom=0.5 bearer=bearer-1", zoomOnly, string.Join(" | ", simulator.Lines()));
                ptz.PanTiltZoom(0.25, -0.5, null);
                var panTilt = simulator.WaitForLine(new Regex("^ptz camera-1 pan=0.25 "), Deadline);
                Assert.AreEqual("ptz camera-1 pan=0.25 tilt=-0.5 zoom=- bearer=bearer-1", panTilt, string.Join(" | ", simulator.Lines()));
            }
        }
    }
}
