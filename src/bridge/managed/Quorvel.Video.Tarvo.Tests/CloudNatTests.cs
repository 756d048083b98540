using System;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // A cloud session whose device agent runs behind a NAT, gathering its candidates
    // through a real STUN server: the network the cloud_nat_topology program makes
    // and describes in the environment. Outside that program (the plain NUnit run)
    // there is no such network and the fixture is ignored.
    [TestFixture]
    public class CloudNatTests
    {
        private SimulatorProcess simulator;
        private CloudService service;
        private RunningContext running;
        private string stunServer;

        private static string FromNetwork(string variable)
        {
            var value = Environment.GetEnvironmentVariable(variable);
            if (string.IsNullOrEmpty(value))
            {
                Assert.Ignore("runs only inside the NAT network of cloud_nat_topology (ctest managed_nunit_nat); " + variable + " is not set");
            }
            return value;
        }

        [SetUp]
        public void Start()
        {
            stunServer = FromNetwork("TARVO_CLOUD_STUN_SERVER");
            var deviceHost = FromNetwork("TARVO_CLOUD_DEVICE_HOST");
            var agentNetwork = FromNetwork("TARVO_CLOUD_AGENT_NETWORK");
            // The agent behind the NAT relays its streams to the simulator, so the
            // simulator listens where that namespace reaches it.
            simulator = new SimulatorProcess(1, "live", deviceHost);
            service = new CloudService();
            service.Command("device-web 127.0.0.1:" + simulator.Web.Port);
            service.Command(agentNetwork);
            service.Command(string.Format("device-agent {0} {1} {1}", CloudService.NicePeer(), simulator.Port));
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

        [Test]
        public void DeviceBehindANatConnectsPeerToPeerAndPlaysIntoAPane()
        {
            string token;
            string sessionId;
            service.IssueToken(out token, out sessionId);
            using (var session = new CloudSession(running.Context, service.LoginUrl, CloudSessionTests.Auth(token), sessionId, stunServer))
            using (var surface = new D3dVideoSurface(running.Context, CloudSessionTests.Width, CloudSessionTests.Height))
            {
                var connected = CloudSessionTests.Await(session.ConnectToDevice(CloudSessionTests.Device, CloudSessionTests.Company));
                Assert.AreEqual(VideoConnectionType.PeerToPeer, connected);
                Assert.IsTrue(surface.Initialize());
                var pane = (VideoPane)surface.CreatePane();
                pane.RequestedPosition = new System.Windows.Rect(0, 0, CloudSessionTests.Width, CloudSessionTests.Height);
                pane.Connect(session, CloudSessionTests.Device, CloudSessionTests.Company, CloudSessionTests.Camera, "main", null, 1);
                CloudSessionTests.StartLive(running.Context, pane);
                Assert.IsTrue(CloudSessionTests.PicturesArrive(surface), "the camera's pictures cross the NAT to the render target");
                Assert.AreEqual(0, service.RequestsTo("/ws/"), "nothing went through the relay");
                pane.Dispose();
            }
        }
    }
}
