using System;
using System.IO;
using System.Security.Cryptography;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // The HTTP proxy in front of real web servers as the device, curl as the web
    // view: nginx with Basic authentication and a large file, apache2 with Digest.
    [TestFixture]
    public class HttpProxyPeerTests
    {
        private const long LargeFileBytes = 100L * 1024 * 1024;

        private RunningContext running;
        private IHttpProxyFactory factory;
        private string workDirectory;

        [SetUp]
        public void StartContext()
        {
            running = new RunningContext();
            factory = new HttpProxyFactory(running.Context);
            workDirectory = Path.Combine(Path.GetTempPath(), "tarvo-proxy-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(workDirectory);
        }

        [TearDown]
        public void StopContext()
        {
            Logging.ResetLogLevels();
            running.Dispose();
            Directory.Delete(workDirectory, true);
        }

        // Status line and head fields of the response, the body written to `body`.
        private static string CurlHead(int port, string path, string body)
        {
            return WebView.Curl("--dump-header", "-", "--output", body, "http://127.0.0.1:" + port + path);
        }

        private static string Md5Of(string path)
        {
            using (var md5 = MD5.Create())
            using (var file = File.OpenRead(path))
            {
                return BitConverter.ToString(md5.ComputeHash(file)).Replace("-", "").ToLowerInvariant();
            }
        }

        [Test]
        public void NginxWithBasicServesPagesAndALargeFileIntactThroughTheProxy()
        {
            using (var nginx = ProxyPeer.Nginx(LargeFileBytes))
            using (var proxy = factory.CreateProxy(new Uri("http://" + nginx["authority"] + "/")))
            {
                var port = proxy.ListeningPort;
                var page = Path.Combine(workDirectory, "page");
                StringAssert.StartsWith("HTTP/1.1 401", CurlHead(port, "/basic/", page), "no credentials yet");
                proxy.SetCredentials("bob", "b0b-pass");
                var head = CurlHead(port, "/basic/", page);
                StringAssert.StartsWith("HTTP/1.1 200", head);
                Assert.AreEqual("basic ok\n", File.ReadAllText(page));
                StringAssert.DoesNotContain("WWW-Authenticate", head);
                StringAssert.StartsWith("HTTP/1.1 200", CurlHead(port, "/small", page));
                Assert.AreEqual("hello", File.ReadAllText(page));
                var large = Path.Combine(workDirectory, "large");
                StringAssert.StartsWith("HTTP/1.1 200", CurlHead(port, "/file.txt", large));
                Assert.AreEqual(LargeFileBytes, new FileInfo(large).Length);
                Assert.AreEqual(nginx["file-md5"], Md5Of(large), "the file crossed the proxy intact");
            }
        }

        [Test]
        public void ApacheWithDigestAnswersWithTheLatestCredentials()
        {
            using (var apache = ProxyPeer.Apache("alice", "tarvo-digest", "4l1c3-pass"))
            {
                var url = new Uri(apache["url"]);
                using (var proxy = factory.CreateProxy(new Uri(url.GetLeftPart(UriPartial.Authority))))
                {
                    var logs = new LogCollector();
                    Logging.AddLogTarget(logs);
                    Logging.SetLogLevel(LogLevel.Spam);
                    var port = proxy.ListeningPort;
                    var page = Path.Combine(workDirectory, "page");
                    proxy.SetCredentials("alice", "wrong");
                    StringAssert.StartsWith("HTTP/1.1 401", CurlHead(port, url.AbsolutePath, page));
                    proxy.SetCredentials("alice", "4l1c3-pass");
                    var head = CurlHead(port, url.AbsolutePath, page);
                    StringAssert.StartsWith("HTTP/1.1 200", head);
                    Assert.AreEqual("protected\n", File.ReadAllText(page));
                    StringAssert.DoesNotContain("4l1c3-pass", head);
                    Assert.IsEmpty(logs.Containing("4l1c3-pass"), "the password is logged");
                    foreach (var challenge in new[] { "nonce=", "tarvo-digest" })
                    {
                        StringAssert.DoesNotContain(challenge, head);
                        Assert.IsEmpty(logs.OutsideAuthenticatorContaining(challenge), challenge + " is logged");
                    }
                }
            }
        }
    }
}
