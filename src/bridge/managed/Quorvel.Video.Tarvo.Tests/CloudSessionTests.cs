using System;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Security;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using System.Windows;
using NUnit.Framework;
using Quorvel.Core;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // A cloud session against our cloud service and relay on loopback, its devices
    // played by the simulator program: over a peer-to-peer link to a device-side
    // libnice agent that relays to the simulator, or over the relayed WebSocket to
    // the simulator's web side.
    [TestFixture]
    public class CloudSessionTests
    {
        // ICE on loopback, failed checks and the relay login, with room under load.
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(45);
        internal const string Device = "device-7";
        internal const string Company = "company-a";
        private const string OtherCompany = "company-b";
        internal const string Camera = "camera-1";
        internal const int Width = 160;
        internal const int Height = 120;
        private const uint OpaqueBlack = 0xff000000u;
        private static readonly DateTime Timestamp = new DateTime(2026, 12, 26, 12, 0, 0, DateTimeKind.Utc);

        private SimulatorProcess simulator;
        private CloudService service;
        private RunningContext running;

        [SetUp]
        public void Start()
        {
            simulator = new SimulatorProcess(1);
            service = new CloudService();
            service.Command("device-web 127.0.0.1:" + simulator.Web.Port);
            running = new RunningContext();
            running.Context.AddTrustAnchors(service.CertificateFile);
        }

        [TearDown]
        public void Stop()
        {
            if (running != null)
            {
                running.Dispose();
            }
            if (service != null)
            {
                service.Dispose();
            }
            if (simulator != null)
            {
                simulator.Dispose();
            }
        }

        private sealed class RecordingFactory : IStreamTokenRequesterFactory
        {
            internal readonly List<string> Asked = new List<string>();

            private sealed class Requester : IStreamTokenRequester
            {
                public void RequestStreamToken(StreamTokenCallback callback)
                {
                    callback(true, "stream-token", TimeSpan.FromMinutes(5));
                }
            }

            public IStreamTokenRequester CreateRequester(string cameraId, IPEndPoint recorder)
            {
                Asked.Add(cameraId + " at " + recorder);
                return new Requester();
            }

            public IStreamTokenRequester CreateRequester(string cameraId, string deviceId)
            {
                lock (Asked)
                {
                    Asked.Add(cameraId + " of " + deviceId);
                }
                return new Requester();
            }
        }

        // The device's agent answers the relay's signalling; "gone" ends it at once.
        private void DeviceAgent(string mode)
        {
            DeviceAgent(mode, simulator.Port, simulator.Port);
        }

        // The agent relays the link's stream and PTZ ports to these device ports.
        private void DeviceAgent(string mode, int streamPort, int ptzPort)
        {
            service.Command(string.Format("device-agent {0} {1} {2} {3}", CloudService.NicePeer(), streamPort, ptzPort, mode).Trim());
        }

        internal static TokenAuthSession Auth(string token)
        {
            var secure = new SecureString();
            foreach (var c in token)
            {
                secure.AppendChar(c);
            }
            return new TokenAuthSession(secure);
        }

        private CloudSession LoggedInSession()
        {
            string token;
            string sessionId;
            service.IssueToken(out token, out sessionId);
            return new CloudSession(running.Context, service.LoginUrl, Auth(token), sessionId, "stun.invalid");
        }

        internal static VideoConnectionType Await(Task<VideoConnectionType> task)
        {
            Assert.IsTrue(task.Wait(Deadline), "the connect never completed");
            return task.Result;
        }

        internal static void StartLive(TarvoContext context, VideoStream stream)
        {
            using (context.LockReactor())
            using (var native = stream.StreamController.getNative())
            {
                IntPtr message;
                NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_stream_controller_start_live(native.Cell, out message), message);
            }
        }

        private static bool ShowsVideo(uint[] pixels)
        {
            return pixels.Count(pixel => pixel != OpaqueBlack) > pixels.Length / 4;
        }

        internal static bool PicturesArrive(D3dVideoSurface surface)
        {
            var end = DateTime.UtcNow + Deadline;
            while (DateTime.UtcNow < end)
            {
                surface.Render(DateTime.UtcNow);
                int width;
                int height;
                if (ShowsVideo(Direct3dControls.Read(surface.Surface, out width, out height)))
                {
                    return true;
                }
                Thread.Sleep(20);
            }
            return false;
        }

        // A pane of a new surface playing the camera live through `session`.
        private VideoPane PlayLive(CloudSession session, D3dVideoSurface surface, string company)
        {
            Assert.IsTrue(surface.Initialize());
            var pane = (VideoPane)surface.CreatePane();
            pane.RequestedPosition = new Rect(0, 0, Width, Height);
            pane.Connect(session, Device, company, Camera, "main", null, 1);
            StartLive(running.Context, pane);
            return pane;
        }

        [Test]
        public void PeerToPeerConnectPlaysIntoAPaneAndLaterConnectsAnswerAtOnce()
        {
            DeviceAgent("");
            var factory = new RecordingFactory();
            running.Context.StreamTokenRequesterFactory = factory;
            using (var session = LoggedInSession())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(session.ConnectToDevice(Device, Company)));
                var pane = PlayLive(session, surface, Company);
                Assert.IsTrue(PicturesArrive(surface), "the camera's pictures reach the render target");
                Assert.AreEqual(0, service.RequestsTo("/ws/"), "nothing went through the relay");
                lock (factory.Asked)
                {
                    CollectionAssert.AreEqual(new[] { Camera + " of " + Device }, factory.Asked);
                }
                var signalled = service.RequestsTo("/apix/sg/sessions");
                var again = session.ConnectToDevice(Device, Company);
                Assert.IsTrue(again.IsCompleted, "a device connected peer-to-peer answers at once");
                Assert.AreEqual(VideoConnectionType.PeerToPeer, again.Result);
                Assert.AreEqual(signalled, service.RequestsTo("/apix/sg/sessions"));
                pane.Dispose();
            }
        }

        [Test]
        public void ConcurrentConnectsOfOneDeviceShareOneAttempt()
        {
            DeviceAgent("");
            service.Command("delay /api/device/login/" + Device + " 1");
            using (var session = LoggedInSession())
            {
                var first = session.ConnectToDevice(Device, Company);
                var second = session.ConnectToDevice(Device, Company);
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(first));
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(second));
                Assert.AreEqual(1, service.RequestsTo("/api/device/login/"));
                Assert.AreEqual(1, service.RequestsTo("/apix/sg/sessions"));
            }
        }

        // ICE forbidden for the device, or failing because the agent is gone: the
        // device plays over the relayed WebSocket.
        [Test]
        public void WithoutALinkTheDevicePlaysThroughTheRelay()
        {
            var cases = new Dictionary<string, Action<CloudSession>>
            {
                { "ICE forbidden", s => { DeviceAgent(""); s.SetAllowIce(Device, false); } },
                { "agent gone", s => DeviceAgent("gone") },
            };
            foreach (var c in cases)
            {
                using (var session = LoggedInSession())
                using (var surface = new D3dVideoSurface(running.Context, Width, Height))
                {
                    var relayed = service.RequestsTo("/ws/ryxserver");
                    c.Value(session);
                    Assert.AreEqual(VideoConnectionType.Relayed, Await(session.ConnectToDevice(Device, Company)), c.Key);
                    var pane = PlayLive(session, surface, Company);
                    Assert.IsTrue(PicturesArrive(surface), c.Key + ": pictures through the relay");
                    Assert.Greater(service.RequestsTo("/ws/ryxserver"), relayed, c.Key);
                    pane.Dispose();
                }
            }
        }

        [Test]
        public void LinkLostMidStreamFallsBackToTheRelayAndPlaysOn()
        {
            DeviceAgent("");
            using (var session = LoggedInSession())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                var pane = PlayLive(session, surface, Company);
                Assert.IsTrue(PicturesArrive(surface));
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(session.ConnectToDevice(Device, Company)));
                // Later agents answer and go, so the next attempt's checks fail.
                DeviceAgent("gone");
                service.Command("stop-agents");
                var end = DateTime.UtcNow + Deadline;
                while (DateTime.UtcNow < end && service.RequestsTo("/ws/ryxserver") == 0)
                {
                    surface.Render(DateTime.UtcNow);
                    Thread.Sleep(50);
                }
                Assert.Greater(service.RequestsTo("/ws/ryxserver"), 0, "the stream went to the relay");
                int width;
                int height;
                surface.Render(DateTime.UtcNow);
                var before = Direct3dControls.Read(surface.Surface, out width, out height);
                Assert.IsTrue(PicturesChange(surface, before), "the stream plays on through the relay");
                Assert.AreEqual(VideoConnectionType.Relayed, Await(session.ConnectToDevice(Device, Company)));
                pane.Dispose();
            }
        }

        private static bool PicturesChange(D3dVideoSurface surface, uint[] before)
        {
            var end = DateTime.UtcNow + Deadline;
            while (DateTime.UtcNow < end)
            {
                surface.Render(DateTime.UtcNow);
                int width;
                int height;
                var now = Direct3dControls.Read(surface.Surface, out width, out height);
                if (ShowsVideo(now) && !now.SequenceEqual(before))
                {
                    return true;
                }
                Thread.Sleep(20);
            }
            return false;
        }

        // A token with its session id needs no check; the host's header fields go
        // with the service's requests and the relay sign-on.
        [Test]
        public void HeaderFieldsGoWithTheServiceRequestsAndTheRelaySignOn()
        {
            DeviceAgent("");
            string token;
            string sessionId;
            service.IssueToken(out token, out sessionId);
            using (var session = new CloudSession(running.Context, service.LoginUrl, Auth(token), sessionId, ""))
            {
                Assert.AreEqual(service.LoginUrl, session.LoginUrl);
                session.AddHttpHeader("X-Client-Build", "cloud-test 1");
                Assert.AreEqual(VideoConnectionType.Relayed, Await(session.ConnectToDevice(Device, Company)), "without a STUN server the relay is the way");
                Assert.AreEqual(0, service.RequestsTo("/api/version"));
                Assert.AreEqual(0, service.RequestsTo("/apix/sg/sessions"));
                foreach (var target in new[] { "/api/device/login/", "/?ssotkp=" })
                {
                    Assert.AreEqual(1, service.RequestsWithHeader(target, "X-Client-Build: cloud-test 1"), target);
                }
            }
        }

        // A refused login is no error: the device is simply not connected.
        [Test]
        public void RefusedLoginCompletesNotConnected()
        {
            var sessions = new Dictionary<string, Func<CloudSession>>
            {
                { "unknown token", () => new CloudSession(running.Context, service.LoginUrl, Auth("tok-forged"), null, null) },
                { "no token", () => new CloudSession(running.Context, service.LoginUrl, null, null, null) },
                { "another kind of session", () => new CloudSession(running.Context, service.LoginUrl, new OtherAuth(), "s", null) },
            };
            foreach (var make in sessions)
            {
                using (var session = make.Value())
                {
                    Assert.AreEqual((VideoConnectionType)0, Await(session.ConnectToDevice(Device, Company)), make.Key);
                }
            }
        }

        private sealed class OtherAuth : IAuthSession
        {
        }

        [Test]
        public void ChangedPermissionDuringAConnectCancelsIt()
        {
            service.Command("delay /api/device/login/" + Device + " 3");
            using (var session = LoggedInSession())
            {
                var connect = session.ConnectToDevice(Device, Company);
                session.SetAllowIce(Device, true);
                Assert.IsFalse(connect.IsCompleted, "the same permission leaves the connect running");
                session.SetAllowIce(Device, false);
                var canceled = Assert.Throws<AggregateException>(() => connect.Wait(Deadline));
                Assert.IsInstanceOf<TaskCanceledException>(canceled.InnerException);
                Assert.IsTrue(connect.IsCanceled);
            }
        }

        [Test]
        public void MissingDeviceOrCompanyIsATarvoException()
        {
            using (var session = LoggedInSession())
            {
                foreach (var ids in new[] { new[] { "", Company }, new[] { Device, "" } })
                {
                    var thrown = Assert.Throws<TarvoException>(() => session.ConnectToDevice(ids[0], ids[1]));
                    Assert.AreEqual("Tenant ID or device ID not supplied", thrown.Message);
                    thrown = Assert.Throws<TarvoException>(() => new RyxPtzClient(running.Context, session, ids[0], ids[1], Camera));
                    Assert.AreEqual("Tenant ID or device ID not supplied", thrown.Message);
                }
            }
        }

        // PTZ commands and back-channel audio reach the simulated camera over the
        // peer-to-peer link and through the relay.
        [Test]
        public void PtzAndAudioReachTheCameraOverEitherPath()
        {
            var paths = new Dictionary<string, Tuple<string, bool, VideoConnectionType>>
            {
                { "peer-to-peer", Tuple.Create("", true, VideoConnectionType.PeerToPeer) },
                { "relayed", Tuple.Create("gone", false, VideoConnectionType.Relayed) },
            };
            var zoom = 0.125;
            foreach (var path in paths)
            {
                DeviceAgent(path.Value.Item1);
                using (var session = LoggedInSession())
                {
                    session.SetAllowIce(Device, path.Value.Item2);
                    Assert.AreEqual(path.Value.Item3, Await(session.ConnectToDevice(Device, Company)), path.Key);
                    using (var ptz = new RyxPtzClient(running.Context, session, Device, Company, Camera))
                    using (var backchannel = new AudioBackchannel(running.Context, session, Device, Company, new[] { Camera }, CodecType.G711, 8000))
                    {
                        zoom *= 2;
                        ptz.SetBearerToken("bearer-" + path.Key);
                        ptz.PanTiltZoom(null, null, zoom);
                        ptz.StartConnect();
                        var expected = string.Format("ptz {0} pan=- tilt=- zoom={1} bearer=bearer-{2}", Camera, zoom, path.Key);
                        Assert.IsNotNull(simulator.WaitForLine(new Regex("^" + Regex.Escape(expected) + "$"), Deadline), path.Key + ": " + string.Join(" | ", simulator.Lines()));
                        var audioSeen = simulator.Lines().Count(line => line.StartsWith("audio " + Camera + " "));
                        for (var block = 0; block < 10; ++block)
                        {
                            backchannel.Send(Timestamp.AddMilliseconds(20 * block), new byte[160]);
                        }
                        var end = DateTime.UtcNow + Deadline;
                        while (DateTime.UtcNow < end && simulator.Lines().Count(line => line.StartsWith("audio " + Camera + " ")) <= audioSeen)
                        {
                            simulator.WaitForLine(new Regex("^never$"), TimeSpan.FromMilliseconds(100));
                        }
                        Assert.Greater(simulator.Lines().Count(line => line.StartsWith("audio " + Camera + " ")), audioSeen, path.Key + ": audio reached the camera");
                        Assert.AreEqual(path.Value.Item3, Await(session.ConnectToDevice(Device, Company)), path.Key + ": still on its path");
                    }
                }
            }
        }

        // Only the link's PTZ port reaches the device here: a PTZ client that took the
        // stream port would find nobody.
        [Test]
        public void PtzOverTheLinkUsesThePtzPort()
        {
            var nobody = new System.Net.Sockets.TcpListener(System.Net.IPAddress.Loopback, 0);
            nobody.Start();
            var deadPort = ((System.Net.IPEndPoint)nobody.LocalEndpoint).Port;
            nobody.Stop();
            DeviceAgent("", deadPort, simulator.Port);
            using (var session = LoggedInSession())
            {
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(session.ConnectToDevice(Device, Company)));
                using (var ptz = new RyxPtzClient(running.Context, session, Device, Company, Camera))
                {
                    ptz.SetBearerToken("bearer-link");
                    ptz.PanTiltZoom(0.5, null, null);
                    ptz.StartConnect();
                    var expected = "ptz " + Camera + " pan=0.5 tilt=- zoom=- bearer=bearer-link";
                    Assert.IsNotNull(simulator.WaitForLine(new Regex("^" + Regex.Escape(expected) + "$"), Deadline), string.Join(" | ", simulator.Lines()));
                }
            }
        }

        // The same device id at two companies is two devices: the company the
        // service refuses gets no connection of the other's.
        [Test]
        public void TwoCompaniesWithTheSameDeviceIdStayApart()
        {
            DeviceAgent("");
            service.Command("refuse-tenant " + OtherCompany);
            using (var session = LoggedInSession())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(session.ConnectToDevice(Device, Company)));
                var pane = PlayLive(session, surface, Company);
                Assert.IsTrue(PicturesArrive(surface));
                Assert.AreEqual((VideoConnectionType)0, Await(session.ConnectToDevice(Device, OtherCompany)), "the refused company is not connected");
                Assert.AreEqual(VideoConnectionType.PeerToPeer, Await(session.ConnectToDevice(Device, Company)), "the other plays on");
                Assert.AreNotSame(session.getDeviceState(Device, Company), session.getDeviceState(Device, OtherCompany));
                Assert.AreSame(session.getDeviceState(Device, Company), session.getDeviceState(Device, Company));
                pane.Dispose();
            }
        }

        // The host lets go of the session while its streams play; nothing crashes
        // and the context still runs and stops.
        [Test]
        public void SessionDisposedWhileStreamsPlay()
        {
            DeviceAgent("");
            var session = LoggedInSession();
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                var pane = PlayLive(session, surface, Company);
                Assert.IsTrue(PicturesArrive(surface));
                var pending = session.ConnectToDevice(Device, OtherCompany);
                session.Dispose();
                Assert.IsTrue(Ends(pending), "a connect still waiting ends with the session");
                for (var frame = 0; frame < 20; ++frame)
                {
                    surface.Render(DateTime.UtcNow);
                    Thread.Sleep(10);
                }
                pane.Disconnect();
                pane.Dispose();
            }
            var other = new Thread(() => { using (running.Context.LockReactor()) { } });
            other.Start();
            Assert.IsTrue(other.Join(Deadline), "the reactor lock is free after the session went");
        }

        // Completed, failed or cancelled within the deadline.
        private static bool Ends(Task<VideoConnectionType> task)
        {
            try
            {
                task.Wait(Deadline);
            }
            catch (AggregateException)
            {
            }
            return task.IsCompleted;
        }
    }
}
