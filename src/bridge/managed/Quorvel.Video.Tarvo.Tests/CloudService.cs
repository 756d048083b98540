using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text.RegularExpressions;
using System.Threading;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // Our cloud service, relay and signalling service (tests/support/cloud_service.py)
    // as a child process on a free loopback port, over HTTPS with a certificate made
    // for "localhost" and 127.0.0.1 at start. Without python3, openssl or the script
    // the test fails when CI=true and is ignored loudly otherwise. Steered through
    // the script's stdin commands from one test thread.
    internal sealed class CloudService : IDisposable
    {
        private static readonly TimeSpan StartDeadline = TimeSpan.FromSeconds(20);
        private static readonly TimeSpan CommandDeadline = TimeSpan.FromSeconds(10);

        private readonly string folder;
        private readonly Process process;
        private readonly List<string> lines = new List<string>();
        private int commands;

        internal CloudService()
        {
            var script = Required("TARVO_CLOUD_SERVICE", "our cloud service script");
            Require(OnPath("python3"), "python3 for the cloud service");
            Require(OnPath("openssl"), "the openssl CLI for the service's certificate");
            folder = Path.Combine(Path.GetTempPath(), "tarvo-cloud-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
            MakeCertificate();
            Port = FreePort();
            var start = new ProcessStartInfo("python3", string.Format("-u {0} --port {1} --cert {2} --key {3}", script, Port, CertificateFile, KeyFile))
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            process = Process.Start(start);
            process.OutputDataReceived += (sender, args) =>
            {
                if (args.Data != null)
                {
                    lock (lines)
                    {
                        lines.Add(args.Data);
                        Monitor.PulseAll(lines);
                    }
                }
            };
            process.BeginOutputReadLine();
            Assert.IsNotNull(WaitForLine(new Regex("^listening " + Port + "$"), StartDeadline), "the cloud service did not start");
        }

        internal int Port { get; private set; }

        // The certificate the engine must trust for the service and its relays.
        internal string CertificateFile
        {
            get { return Path.Combine(folder, "service.pem"); }
        }

        internal Uri LoginUrl
        {
            get { return new Uri("https://localhost:" + Port); }
        }

        // The device-side ICE agent program, or null (the test is then failed or
        // ignored loudly as for a missing peer).
        internal static string NicePeer()
        {
            return Required("TARVO_NICE_PEER", "libnice (the nice_peer program)");
        }

        // Runs one command and waits until the service has taken it.
        internal void Command(string command)
        {
            var id = Interlocked.Increment(ref commands);
            process.StandardInput.WriteLine(id + " " + command);
            process.StandardInput.Flush();
            Assert.IsNotNull(WaitForLine(new Regex("^done " + id + "$"), CommandDeadline), "the cloud service did not take: " + command);
        }

        // A valid bearer token and its session id, as a login would give them.
        internal void IssueToken(out string token, out string sessionId)
        {
            var id = commands + 1;
            Command("issue-token");
            var line = WaitForLine(new Regex("^token " + id + " "), TimeSpan.Zero);
            var words = line.Split(' ');
            token = words[2];
            sessionId = words[3];
        }

        // The requests seen so far whose target starts with `prefix`.
        internal int RequestsTo(string prefix)
        {
            lock (lines)
            {
                return lines.FindAll(line => line.StartsWith("REQUEST\t") && line.Split('\t')[2].StartsWith(prefix)).Count;
            }
        }

        // Those of them that carry the header field "name: value".
        internal int RequestsWithHeader(string prefix, string field)
        {
            lock (lines)
            {
                return lines.FindAll(line => line.StartsWith("REQUEST\t") && line.Split('\t')[2].StartsWith(prefix) && line.Split('\t').Skip(4).Contains(field)).Count;
            }
        }

        public void Dispose()
        {
            process.StandardInput.Close();
            if (!process.HasExited)
            {
                process.Kill();
            }
            process.WaitForExit();
            process.Dispose();
            Directory.Delete(folder, true);
        }

        private string KeyFile
        {
            get { return Path.Combine(folder, "service.key"); }
        }

        private string WaitForLine(Regex pattern, TimeSpan timeout)
        {
            var clock = Stopwatch.StartNew();
            lock (lines)
            {
                for (;;)
                {
                    var found = lines.Find(line => pattern.IsMatch(line));
                    var left = timeout - clock.Elapsed;
                    if (found != null || left <= TimeSpan.Zero || process.HasExited)
                    {
                        return found;
                    }
                    Monitor.Wait(lines, left);
                }
            }
        }

        private void MakeCertificate()
        {
            var arguments = string.Format("req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {0} -out {1}", KeyFile, CertificateFile);
            using (var openssl = Process.Start(new ProcessStartInfo("openssl", arguments) { UseShellExecute = false, RedirectStandardError = true }))
            {
                openssl.StandardError.ReadToEnd();
                Assert.IsTrue(openssl.WaitForExit((int)StartDeadline.TotalMilliseconds) && openssl.ExitCode == 0, "openssl made no certificate");
            }
        }

        private static int FreePort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            var port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }

        private static bool OnPath(string program)
        {
            foreach (var directory in (Environment.GetEnvironmentVariable("PATH") ?? "").Split(':'))
            {
                if (directory.Length > 0 && File.Exists(Path.Combine(directory, program)))
                {
                    return true;
                }
            }
            return false;
        }

        private static string Required(string variable, string what)
        {
            var value = Environment.GetEnvironmentVariable(variable);
            Require(!string.IsNullOrEmpty(value) && File.Exists(value), what);
            return value;
        }

        private static void Require(bool available, string what)
        {
            if (available)
            {
                return;
            }
            var missing = "the cloud tests need " + what;
            if (Environment.GetEnvironmentVariable("CI") == "true")
            {
                Assert.Fail(missing);
            }
            Assert.Ignore("SKIPPED LOUDLY: " + missing);
        }
    }
}
