using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // The HTTP proxy against a scripted device: the Host check, the port walk, many
    // proxies, the device's cookies and challenges, failures and disposal.
    [TestFixture]
    public class HttpProxyTests
    {
        private RunningContext running;
        private IHttpProxyFactory factory;

        [SetUp]
        public void StartContext()
        {
            running = new RunningContext();
            factory = new HttpProxyFactory(running.Context);
        }

        [TearDown]
        public void StopContext()
        {
            NativeFailure.ClearAll();
            Logging.ResetLogLevels();
            running.Dispose();
        }

        private static string Echo(string head)
        {
            return ScriptedDevice.Answer(200, "OK", "path " + head.Split(' ')[1]);
        }

        private static int After(int port, int steps)
        {
            return HttpProxy.MinPort + (port - HttpProxy.MinPort + steps) % (HttpProxy.MaxPort - HttpProxy.MinPort);
        }

        [Test]
        public void RequestsNamingTheProxyAreRelayedAndOthersRefused()
        {
            using (var device = new ScriptedDevice(Echo))
            using (var proxy = factory.CreateProxy(device.BaseUrl))
            {
                var port = proxy.ListeningPort;
                Assert.That(port, Is.InRange(HttpProxy.MinPort, HttpProxy.MaxPort - 1));
                var cases = new[]
                {
                    Tuple.Create("127.0.0.1:" + port, 200),
                    Tuple.Create("localhost:" + port, 200),
                    Tuple.Create("rebound.example:" + port, 421),
                    Tuple.Create("127.0.0.1:" + (port + 1), 421),
                    Tuple.Create("127.0.0.1", 421),
                };
                foreach (var c in cases)
                {
                    var response = WebView.Get(port, "/page?for=" + c.Item1, c.Item1);
                    Assert.AreEqual(c.Item2, response.Status, c.Item1);
                }
                var relayed = device.Heads;
                Assert.AreEqual(2, relayed.Count, "only requests naming the proxy reach the device");
                StringAssert.StartsWith("GET /page?for=127.0.0.1:" + port + " HTTP/1.1", relayed[0]);
                StringAssert.Contains("Host: " + device.Authority, relayed[0]);
                Assert.AreEqual("path /page?for=localhost:" + port,
                                WebView.Get(port, "/page?for=localhost:" + port).Text);
            }
        }

        [Test]
        public void PortWalkSkipsPortsHeldByLiveListeners()
        {
            using (var device = new ScriptedDevice(Echo))
            {
                var first = factory.CreateProxy(device.BaseUrl);
                var foreignPort = After(first.ListeningPort, 1);
                var foreign = new TcpListener(IPAddress.Loopback, foreignPort);
                foreign.Start();
                try
                {
                    var second = factory.CreateProxy(device.BaseUrl);
                    Assert.AreEqual(After(first.ListeningPort, 2), second.ListeningPort,
                                    "the port of the foreign listener is skipped");
                    // The foreign listener still owns its port: nothing else answers there.
                    using (var client = WebView.Connect(foreignPort))
                    using (var accepted = foreign.AcceptTcpClient())
                    {
                        Assert.IsTrue(accepted.Connected);
                    }
                    foreach (var proxy in new[] { first, second })
                    {
                        Assert.AreEqual(200, WebView.Get(proxy.ListeningPort, "/").Status);
                    }
                    // A new proxy starts after the last one, also when ports were freed.
                    first.Dispose();
                    var third = factory.CreateProxy(device.BaseUrl);
                    Assert.AreEqual(After(second.ListeningPort, 1), third.ListeningPort);
                    third.Dispose();
                    second.Dispose();
                }
                finally
                {
                    foreign.Stop();
                }
            }
        }

        [Test]
        public void TwentyTakenPortsInARowFailAndTheNextProxyGoesOn()
        {
            using (var device = new ScriptedDevice(Echo))
            {
                int last;
                using (var probe = factory.CreateProxy(device.BaseUrl))
                {
                    last = probe.ListeningPort;
                }
                var taken = new List<TcpListener>();
                try
                {
                    for (var step = 1; step <= HttpProxy.MaxBindAttempts; ++step)
                    {
                        var listener = new TcpListener(IPAddress.Loopback, After(last, step));
                        try
                        {
                            listener.Start();
                            taken.Add(listener);
                        }
                        catch (SocketException)
                        {
                            // Another program holds it already: taken all the same.
                        }
                    }
                    var logs = new LogCollector();
                    Logging.AddLogTarget(logs);
                    var thrown = Assert.Throws<TarvoException>(() => factory.CreateProxy(device.BaseUrl));
                    Assert.AreEqual("Failed to create HTTP server for proxy", thrown.Message);
                    Assert.IsEmpty(logs.Containing(After(last, 1).ToString()), "skipped ports are not logged");
                }
                finally
                {
                    taken.ForEach(listener => listener.Stop());
                }
                using (var next = factory.CreateProxy(device.BaseUrl))
                {
                    // The port after the taken ones, or one just past it when another
                    // program on the machine took that one in the meantime.
                    var onwards = Enumerable.Range(HttpProxy.MaxBindAttempts + 1, 4).Select(step => After(last, step)).ToList();
                    CollectionAssert.Contains(onwards, next.ListeningPort);
                }
            }
        }

        [Test]
        public void ManyProxiesRelayAtOnceEachOnItsOwnPort()
        {
            const int Proxies = 40;
            using (var device = new ScriptedDevice(Echo))
            {
                var proxies = Enumerable.Range(0, Proxies).Select(i => factory.CreateProxy(device.BaseUrl)).ToList();
                try
                {
                    Assert.AreEqual(Proxies, proxies.Select(p => p.ListeningPort).Distinct().Count());
                    var answers = proxies.Select((proxy, i) => Task.Run(() => WebView.Get(proxy.ListeningPort, "/p" + i).Text)).ToArray();
                    Assert.IsTrue(Task.WaitAll(answers, WebView.Deadline));
                    for (var i = 0; i < Proxies; ++i)
                    {
                        Assert.AreEqual("path /p" + i, answers[i].Result);
                    }
                }
                finally
                {
                    proxies.ForEach(proxy => proxy.Dispose());
                }
                foreach (var proxy in proxies)
                {
                    Assert.Throws<SocketException>(() => WebView.Connect(proxy.ListeningPort).Dispose(),
                                                   "a disposed proxy's port refuses connections");
                }
            }
        }

        [Test]
        public void CookiesGoToTheDeviceAndNeitherTheyNorTheDevicesReachTheWebView()
        {
            using (var device = new ScriptedDevice(head => ScriptedDevice.Answer(200, "OK", "page", "Set-Cookie: devicesession=d3v1c3-s3cr3t; Path=/\r\n")))
            using (var proxy = factory.CreateProxy(device.BaseUrl))
            {
                var port = proxy.ListeningPort;
                // Before the host adds cookies, the device's own reach the web view.
                StringAssert.Contains("devicesession=d3v1c3-s3cr3t", WebView.Get(port, "/before").Head);
                var logs = new LogCollector();
                Logging.AddLogTarget(logs);
                Logging.SetLogLevel(LogLevel.Spam);
                var cookies = new CookieCollection
                {
                    new Cookie("session", "c00k1e-s3cr3t", "/elsewhere", "other.example"),
                    new Cookie("lang", "en"),
                };
                proxy.AddCookies(cookies);
                proxy.AddCookies(new CookieCollection { new Cookie("second", "s3c0nd-call") });
                var response = WebView.Get(port, "/after", null, "Cookie: webview=own\r\n");
                Assert.AreEqual(200, response.Status);
                Assert.AreEqual("page", response.Text);
                var sent = device.Heads.Last();
                foreach (var part in new[] { "session=c00k1e-s3cr3t", "lang=en", "second=s3c0nd-call" })
                {
                    StringAssert.Contains(part, sent, "the device gets every added cookie, on any path");
                }
                var again = WebView.Get(port, "/again");
                StringAssert.Contains("devicesession=d3v1c3-s3cr3t", device.Heads.Last(), "the device's cookie is kept for it");
                foreach (var secret in new[] { "c00k1e-s3cr3t", "s3c0nd-call", "d3v1c3-s3cr3t" })
                {
                    StringAssert.DoesNotContain(secret, response.Head + again.Head);
                    Assert.IsEmpty(logs.Containing(secret), secret + " is logged");
                }
                StringAssert.DoesNotContain("Set-Cookie", again.Head);
            }
        }

        [Test]
        public void CredentialsAnswerTheDevicesChallengeAndNeverReachTheWebView()
        {
            const string Authorization = "Authorization: Basic " + "dmlld2VyOnBAc3N3MHJkLXMzY3IzdA==";  // viewer:p@ssw0rd-s3cr3t
            Func<string, string> script = head =>
                head.Contains(Authorization)
                    ? ScriptedDevice.Answer(200, "OK", "welcome", "Authentication-Info: rspauth=\"r3sp0nse\"\r\n")
                    : ScriptedDevice.Answer(401, "Unauthorized", "who?", "WWW-Authenticate: Basic realm=\"cam-r3alm\"\r\n");
            using (var device = new ScriptedDevice(script))
            using (var proxy = factory.CreateProxy(device.BaseUrl))
            {
                var logs = new LogCollector();
                Logging.AddLogTarget(logs);
                Logging.SetLogLevel(LogLevel.Spam);
                var port = proxy.ListeningPort;
                var refused = WebView.Get(port, "/");
                Assert.AreEqual(401, refused.Status);
                proxy.SetCredentials("someone", "wrong-pass");
                proxy.SetCredentials("viewer", "p@ssw0rd-s3cr3t");
                var answered = WebView.Get(port, "/", null, "Authorization: Basic d2ViOnZpZXc=\r\n");
                Assert.AreEqual(200, answered.Status);
                Assert.AreEqual("welcome", answered.Text);
                StringAssert.DoesNotContain("d2ViOnZpZXc=", device.Heads.Last(), "the web view's own Authorization is not relayed");
                foreach (var secret in new[] { "p@ssw0rd-s3cr3t", "dmlld2VyOnBAc3N3MHJkLXMzY3IzdA==", "r3sp0nse", "wrong-pass" })
                {
                    StringAssert.DoesNotContain(secret, refused.Head + answered.Head);
                    Assert.IsEmpty(logs.Containing(secret), secret + " is logged");
                }
                StringAssert.DoesNotContain("cam-r3alm", refused.Head + answered.Head);
                Assert.IsEmpty(logs.OutsideAuthenticatorContaining("cam-r3alm"), "the challenge is logged");
                Assert.Greater(logs.Count, 0, "the proxy logged at the level asked");
            }
        }

        [Test]
        public void ADownloadEndsWhenItsProxyIsDisposedAndNothingIsLeft()
        {
            var body = new string('x', 64 * 1024 * 1024);
            using (var device = new ScriptedDevice(head => ScriptedDevice.Answer(200, "OK", body)))
            {
                var descriptorsBefore = OpenDescriptors();
                var proxy = factory.CreateProxy(device.BaseUrl);
                var port = proxy.ListeningPort;
                using (var download = WebView.Connect(port))
                {
                    var stream = download.GetStream();
                    var request = System.Text.Encoding.ASCII.GetBytes("GET /big HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
                    stream.Write(request, 0, request.Length);
                    var buffer = new byte[64 * 1024];
                    long received = stream.Read(buffer, 0, buffer.Length);
                    Assert.Greater(received, 0, "the download has started");
                    proxy.Dispose();
                    proxy.Dispose();
                    try
                    {
                        int count;
                        while ((count = stream.Read(buffer, 0, buffer.Length)) > 0)
                        {
                            received += count;
                        }
                    }
                    catch (IOException)
                    {
                        // Reset rather than closed: the download failed all the same.
                    }
                    Assert.Less(received, body.Length, "the download must fail, not complete");
                }
                Assert.Throws<SocketException>(() => WebView.Connect(port).Dispose());
                Assert.IsTrue(NativeFailure.WaitUntil(() => OpenDescriptors() <= descriptorsBefore, WebView.Deadline),
                              "descriptors left open: " + (OpenDescriptors() - descriptorsBefore));
            }
        }

        [Test]
        public void NativeFailuresAreTarvoExceptionsAndAFailedProxyListensNowhere()
        {
            using (var device = new ScriptedDevice(Echo))
            {
                int last;
                using (var probe = factory.CreateProxy(device.BaseUrl))
                {
                    last = probe.ListeningPort;
                }
                NativeFailure.Inject("tarvo_http_reverse_proxy_create", "no reverse proxy");
                var thrown = Assert.Throws<TarvoException>(() => factory.CreateProxy(device.BaseUrl));
                Assert.AreEqual("no reverse proxy", thrown.Message);
                Assert.Throws<SocketException>(() => WebView.Connect(After(last, 1)).Dispose(),
                                               "the server of the failed proxy is released");
                using (var proxy = factory.CreateProxy(device.BaseUrl))
                {
                    var members = new[]
                    {
                        Tuple.Create<string, TestDelegate>("tarvo_http_client_set_credentials", () => proxy.SetCredentials("u", "p")),
                        Tuple.Create<string, TestDelegate>("tarvo_http_client_use_cookie_store", () => proxy.AddCookies(new CookieCollection { new Cookie("a", "b") })),
                        Tuple.Create<string, TestDelegate>("tarvo_http_client_store_session_cookie", () => proxy.AddCookies(new CookieCollection { new Cookie("a", "b") })),
                    };
                    foreach (var member in members)
                    {
                        NativeFailure.Inject(member.Item1, "failed in " + member.Item1);
                        Assert.AreEqual("failed in " + member.Item1, Assert.Throws<TarvoException>(member.Item2).Message);
                    }
                }
                Assert.Throws<InvalidCastException>(() => new HttpProxyFactory(new ForeignContext()));
            }
        }

        [Test]
        public void AnAbandonedProxyIsReleasedByItsFinalizer()
        {
            using (var device = new ScriptedDevice(Echo))
            {
                var port = AbandonProxy(device.BaseUrl);
                Assert.IsTrue(NativeFailure.WaitUntil(() =>
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    return !Listening(port);
                }, WebView.Deadline), "the abandoned proxy still listens");
            }
        }

        private int AbandonProxy(Uri baseUrl)
        {
            return factory.CreateProxy(baseUrl).ListeningPort;
        }

        private static bool Listening(int port)
        {
            try
            {
                WebView.Connect(port).Dispose();
                return true;
            }
            catch (SocketException)
            {
                return false;
            }
        }

        private static int OpenDescriptors()
        {
            return Directory.GetFiles("/proc/self/fd").Length;
        }

        private sealed class ForeignContext : ITarvoContext
        {
            public IStreamTokenRequesterFactory StreamTokenRequesterFactory { get; set; }
            public bool AudioAvailable { get { return false; } }
            public bool GpuEnabled { get; set; }
            public int MaxGpuDecoders { get; set; }
            public int GpuAdapterId { get; set; }
            public IList<string> VideoAdapters { get { return new List<string>(); } }
            public TextureFilterType DownscaleFilterType { get; set; }
            public int MaxAnisotropy { get; set; }
            public void Run() { }
            public void Stop() { }
            public void WriteDiagnostics(string path) { }
            public void Dispose() { }
        }
    }
}
