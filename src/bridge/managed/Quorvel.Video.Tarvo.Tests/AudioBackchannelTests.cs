using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class AudioBackchannelTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);
        private static readonly DateTime Timestamp = new DateTime(2026, 12, 26, 12, 0, 0, DateTimeKind.Utc);

        // Answers every camera's request with a token at once; remembers the cameras
        // it made requesters for.
        private sealed class AnsweringFactory : IStreamTokenRequesterFactory
        {
            internal readonly List<string> Created = new List<string>();

            private sealed class Requester : IStreamTokenRequester
            {
                internal string Camera;

                public void RequestStreamToken(StreamTokenCallback callback)
                {
                    callback(true, "token-" + Camera, TimeSpan.FromMinutes(5));
                }
            }

            public IStreamTokenRequester CreateRequester(string cameraId, IPEndPoint recorder)
            {
                Created.Add(cameraId + " at " + recorder);
                return new Requester { Camera = cameraId };
            }

            public IStreamTokenRequester CreateRequester(string cameraId, string deviceId)
            {
                Created.Add(cameraId + " of " + deviceId);
                return new Requester { Camera = cameraId };
            }
        }

        [Test]
        public void EveryCameraGetsItsOwnTokenRequesterInOrderEvenOnThisMachine()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            try
            {
                var factory = new AnsweringFactory();
                using (var running = new RunningContext())
                {
                    running.Context.StreamTokenRequesterFactory = factory;
                    using (var backchannel = new AudioBackchannel(running.Context, (IPEndPoint)listener.LocalEndpoint, false, new[] { "cam-b", "cam-a" }, CodecType.G711, 8000))
                    {
                        var recorder = listener.LocalEndpoint.ToString();
                        Assert.AreEqual(new[] { "cam-b at " + recorder, "cam-a at " + recorder }, factory.Created.ToArray());
                        var accepted = listener.BeginAcceptTcpClient(null, null);
                        Assert.IsTrue(accepted.AsyncWaitHandle.WaitOne(Deadline), "the back channel did not connect at once");
                        using (var connection = listener.EndAcceptTcpClient(accepted))
                        {
                            StringAssert.StartsWith("GET /ws/ryxserver HTTP/1.1\r\n", RecorderClientTests.ReadHead(connection));
                        }
                        backchannel.Send(Timestamp, new byte[160]);
                    }
                }
            }
            finally
            {
                listener.Stop();
            }
        }

        [Test]
        public void SendTakesTheGivenRangeAndRefusesWhatTheArrayCannotGive()
        {
            using (var context = new TarvoContext())
            using (var backchannel = new AudioBackchannel(context, new IPEndPoint(IPAddress.Loopback, 9), false, new[] { "cam-a" }, CodecType.G711, 8000))
            {
                var bytes = new byte[] { 1, 2, 3, 4 };
                Assert.DoesNotThrow(() => backchannel.Send(Timestamp, bytes));
                Assert.DoesNotThrow(() => backchannel.Send(Timestamp, bytes, 2, 160), "missing bytes go as zeros");
                Assert.DoesNotThrow(() => backchannel.Send(Timestamp, null, 0, 160), "no array sends an element without audio");
                Assert.Catch<ArgumentException>(() => backchannel.Send(Timestamp, bytes, 5, 2));
                Assert.Throws<NullReferenceException>(() => backchannel.Send(Timestamp, null));
                backchannel.Dispose();
                Assert.Throws<ObjectDisposedException>(() => backchannel.Send(Timestamp, bytes), "a released back channel sends nothing");
            }
        }

        [Test]
        public void ConstructorTurnsANativeFailureIntoTarvoExceptionAndReleasesTheRequesters()
        {
            try
            {
                var factory = new AnsweringFactory();
                using (var context = new TarvoContext())
                {
                    context.StreamTokenRequesterFactory = factory;
                    NativeFailure.Inject("tarvo_audio_backchannel_create", "no back channel today");
                    var failure = Assert.Throws<TarvoException>(() => new AudioBackchannel(context, new IPEndPoint(IPAddress.Loopback, 9), false, new[] { "cam-a" }, CodecType.G711, 8000));
                    Assert.AreEqual("no back channel today", failure.Message);
                    var other = new Thread(() => { using (context.LockReactor()) { } });
                    other.Start();
                    Assert.IsTrue(other.Join(Deadline), "the reactor lock was not given back");
                }
            }
            finally
            {
                NativeFailure.ClearAll();
            }
        }

        [Test]
        public void AudioFromAHostThreadReachesEverySimulatedCamera()
        {
            using (var simulator = new SimulatorProcess(2))
            using (var running = new RunningContext())
            {
                running.Context.StreamTokenRequesterFactory = new AnsweringFactory();
                using (var backchannel = new AudioBackchannel(running.Context, simulator.Web, false, new[] { "camera-1", "camera-2" }, CodecType.G711, 8000))
                {
                    var capture = new Thread(() =>
                    {
                        for (var block = 0; block < 10; ++block)
                        {
                            backchannel.Send(Timestamp.AddMilliseconds(20 * block), new byte[160]);
                        }
                    });
                    capture.Start();
                    Assert.IsTrue(capture.Join(Deadline));
                    foreach (var camera in new[] { "camera-1", "camera-2" })
                    {
                        Assert.IsNotNull(simulator.WaitForLine(new Regex("^audio " + camera + " 1600$"), Deadline), camera + ": " + string.Join(" | ", simulator.Lines()));
                    }
                }
            }
        }
    }
}
