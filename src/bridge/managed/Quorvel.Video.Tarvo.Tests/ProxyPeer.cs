using System;
using System.Collections.Generic;
using System.Diagnostics;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // A real web server started through the http_proxy_peers helper (nginx with
    // Basic authentication, apache2 with Digest); it goes when disposed. A server
    // that is not installed fails the test under CI=true and skips it loudly
    // otherwise.
    internal sealed class ProxyPeer : IDisposable
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(60);

        private readonly Process process;
        private readonly Dictionary<string, string> values = new Dictionary<string, string>();

        private ProxyPeer(string arguments)
        {
            var helper = Environment.GetEnvironmentVariable("TARVO_HTTP_PROXY_PEERS");
            Assert.IsNotNull(helper, "TARVO_HTTP_PROXY_PEERS names the helper program");
            var start = new ProcessStartInfo(helper, arguments)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            process = Process.Start(start);
            string line;
            while ((line = process.StandardOutput.ReadLine()) != null && line != "ready")
            {
                var space = line.IndexOf(' ');
                var key = space < 0 ? line : line.Substring(0, space);
                var value = space < 0 ? "" : line.Substring(space + 1);
                if (key == "missing")
                {
                    Dispose();
                    Missing(value);
                }
                values[key] = value;
            }
            if (line == null)
            {
                Dispose();
                Assert.Fail("the web server did not start: " + string.Join(", ", values.Values));
            }
        }

        internal static ProxyPeer Nginx(long fileBytes)
        {
            return new ProxyPeer("nginx " + fileBytes);
        }

        internal static ProxyPeer Apache(string user, string realm, string password)
        {
            return new ProxyPeer("apache " + user + " " + realm + " " + password);
        }

        internal string this[string key]
        {
            get { return values[key]; }
        }

        public void Dispose()
        {
            process.StandardInput.Close();
            if (!process.WaitForExit((int)Deadline.TotalMilliseconds))
            {
                process.Kill();
            }
            process.Dispose();
        }

        private static void Missing(string program)
        {
            if (Environment.GetEnvironmentVariable("CI") == "true")
            {
                Assert.Fail("peer missing: " + program);
            }
            Assert.Ignore("*** PEER MISSING: " + program + " is not installed; skipped ***");
        }
    }
}
