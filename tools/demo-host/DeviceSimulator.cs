using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Net;
using System.Text.RegularExpressions;
using System.Threading;

namespace Quorvel.Tools.DemoHost
{
    // The device simulator program as a child process serving live and recorded
    // media from its web side. It stops when its stdin closes.
    internal sealed class DeviceSimulator : IDisposable
    {
        // Making the reference media with ffmpeg takes most of the start.
        private static readonly TimeSpan StartDeadline = TimeSpan.FromSeconds(60);
        private static readonly TimeSpan StopDeadline = TimeSpan.FromSeconds(10);
        private static readonly Regex ListeningLine = new Regex("^listening on port [0-9]+$");
        private static readonly Regex WebLine = new Regex("^web on port ([0-9]+)$");
        private static readonly Regex CameraLine = new Regex("^camera (.+)$");
        private static readonly Regex RecordingLine = new Regex("^recording from (-?[0-9]+) us, ([0-9]+) pictures$");
        private static readonly DateTime Epoch = new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc);

        private readonly Process process;
        private readonly List<string> lines = new List<string>();

        // Throws InvalidOperationException, with what the program printed, when it
        // does not come up within the deadline.
        internal DeviceSimulator(string program, int cameras)
        {
            if (!File.Exists(program))
            {
                throw new InvalidOperationException("no device simulator at " + program + " (build it, or pass --simulator)");
            }
            var start = new ProcessStartInfo(program, "--web --cameras " + cameras.ToString(CultureInfo.InvariantCulture) + " --mode both")
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            process = Process.Start(start);
            process.OutputDataReceived += (sender, args) => Add(args.Data);
            process.BeginOutputReadLine();
            if (WaitForLine(ListeningLine, StartDeadline) == null)
            {
                var ended = process.HasExited;
                if (ended)
                {
                    // Waits for the rest of its output as well.
                    process.WaitForExit();
                }
                var why = ended ? "it ended with status " + process.ExitCode : "it did not listen within " + StartDeadline.TotalSeconds + " s";
                var printed = string.Join(" | ", Lines());
                Dispose();
                throw new InvalidOperationException("the device simulator did not start (" + why + "): " + printed);
            }
            var found = Lines();
            Web = new IPEndPoint(IPAddress.Loopback, int.Parse(Match(found, WebLine).Groups[1].Value, CultureInfo.InvariantCulture));
            Cameras = found.FindAll(line => CameraLine.IsMatch(line)).ConvertAll(line => CameraLine.Match(line).Groups[1].Value);
            var recording = Match(found, RecordingLine);
            RecordingBegin = Epoch.AddTicks(long.Parse(recording.Groups[1].Value, CultureInfo.InvariantCulture) * 10);
            RecordedPictures = int.Parse(recording.Groups[2].Value, CultureInfo.InvariantCulture);
        }

        // The device's web side, where the streams connect.
        internal IPEndPoint Web { get; private set; }

        internal List<string> Cameras { get; private set; }

        // The time of the recording's first picture, UTC.
        internal DateTime RecordingBegin { get; private set; }

        internal int RecordedPictures { get; private set; }

        // Closing its stdin stops it; one that does not stop in time is killed. A
        // program that has ended already no longer reads its stdin.
        public void Dispose()
        {
            try
            {
                process.StandardInput.Close();
            }
            catch (IOException)
            {
            }
            if (!process.WaitForExit((int)StopDeadline.TotalMilliseconds))
            {
                process.Kill();
            }
            process.Dispose();
        }

        private void Add(string line)
        {
            if (line == null)
            {
                return;
            }
            lock (lines)
            {
                lines.Add(line);
                Monitor.PulseAll(lines);
            }
        }

        // The first line so far or within `timeout` that matches, or null once the
        // deadline passes or the program has ended.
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
                    Monitor.Wait(lines, left < TimeSpan.FromMilliseconds(200) ? left : TimeSpan.FromMilliseconds(200));
                }
            }
        }

        private List<string> Lines()
        {
            lock (lines)
            {
                return new List<string>(lines);
            }
        }

        private static Match Match(List<string> found, Regex pattern)
        {
            var line = found.Find(candidate => pattern.IsMatch(candidate));
            if (line == null)
            {
                throw new InvalidOperationException("the device simulator printed no line like \"" + pattern + "\"");
            }
            return pattern.Match(line);
        }
    }
}
