using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Text.RegularExpressions;
using System.Threading;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // The device simulator program (tools/device-simulator, built beside the
    // assemblies' folder) as a separate process with its web side and its report of
    // what the cameras receive. Its media are made with the ffmpeg CLI: without
    // ffmpeg the test fails when CI=true and is ignored loudly otherwise.
    internal sealed class SimulatorProcess : IDisposable
    {
        private static readonly TimeSpan StartDeadline = TimeSpan.FromSeconds(60);
        private static readonly TimeSpan StopDeadline = TimeSpan.FromSeconds(10);

        private readonly Process process;
        private readonly List<string> lines = new List<string>();

        internal SimulatorProcess(int cameras) : this(cameras, "live")
        {
        }

        // `mode` as the program's --mode takes it: live, recorded or both.
        internal SimulatorProcess(int cameras, string mode) : this(cameras, mode, null)
        {
        }

        // Listening on `host` (null: loopback), an address of this network namespace
        // that peers in another namespace reach; its web side stays on loopback.
        internal SimulatorProcess(int cameras, string mode, string host)
        {
            RequireFfmpeg();
            var folder = Path.GetDirectoryName(typeof(SimulatorProcess).Assembly.Location);
            var program = Path.GetFullPath(Path.Combine(folder, "..", "tools", "tarvo_device_simulator"));
            var arguments = "--web --report --cameras " + cameras + " --mode " + mode;
            if (host != null)
            {
                arguments += " --host " + host;
            }
            var start = new ProcessStartInfo(program, arguments)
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
            var listening = WaitForLine(new Regex("^listening on port [0-9]+$"), StartDeadline);
            Assert.IsNotNull(listening, "the simulator did not start: " + string.Join(" | ", Lines()));
            Port = int.Parse(new Regex("[0-9]+$").Match(listening).Value);
            var web = new Regex("^web on port ([0-9]+)$").Match(WaitForLine(new Regex("^web on port "), TimeSpan.Zero));
            Web = new IPEndPoint(IPAddress.Loopback, int.Parse(web.Groups[1].Value));
        }

        // The device's own streaming port, where a device-side ICE agent relays.
        internal int Port { get; private set; }

        // The device's web side, where the engine's WebSocket connect clients go.
        internal IPEndPoint Web { get; private set; }

        // The first line so far or within `timeout` that matches, or null.
        internal string WaitForLine(Regex pattern, TimeSpan timeout)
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

        internal List<string> Lines()
        {
            lock (lines)
            {
                return new List<string>(lines);
            }
        }

        // Closing its stdin stops it.
        public void Dispose()
        {
            process.StandardInput.Close();
            if (!process.WaitForExit((int)StopDeadline.TotalMilliseconds))
            {
                process.Kill();
            }
            process.Dispose();
        }

        private static void RequireFfmpeg()
        {
            foreach (var directory in (Environment.GetEnvironmentVariable("PATH") ?? "").Split(':'))
            {
                if (directory.Length > 0 && File.Exists(Path.Combine(directory, "ffmpeg")))
                {
                    return;
                }
            }
            const string missing = "the device simulator needs the ffmpeg CLI to make its media";
            if (Environment.GetEnvironmentVariable("CI") == "true")
            {
                Assert.Fail(missing);
            }
            Assert.Ignore("SKIPPED LOUDLY: " + missing);
        }
    }
}
