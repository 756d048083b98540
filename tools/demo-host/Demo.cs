using System;
using System.Collections.Generic;
using System.Drawing;
using System.Drawing.Imaging;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Threading;
using System.Windows;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo;

namespace Quorvel.Tools.DemoHost
{
    // One run of the demo: four simulated cameras in a 2x2 surface, first live, then
    // as a playback group from a recorded time with a pause and two single steps;
    // then the pictures and the diagnostics file are saved.
    internal sealed class Demo
    {
        private const int Cameras = 4;
        private const int Columns = 2;
        private const int PaneWidth = 320;
        private const int PaneHeight = 240;
        internal const int SurfaceWidth = Columns * PaneWidth;
        internal const int SurfaceHeight = Cameras / Columns * PaneHeight;
        // How long a start, a step or a first recorded picture may take.
        private static readonly TimeSpan OperationDeadline = TimeSpan.FromSeconds(20);
        // Recorded playback starts this far into the recording.
        private static readonly TimeSpan RecordedOffset = TimeSpan.FromSeconds(1);
        // How long the recording plays before the pause.
        private static readonly TimeSpan RecordedPlayTime = TimeSpan.FromSeconds(1);
        // The panes count as still once no new picture showed for this long.
        private static readonly TimeSpan StillTime = TimeSpan.FromMilliseconds(300);
        private static readonly TimeSpan PollPeriod = TimeSpan.FromMilliseconds(20);
        private const int Steps = 2;

        private readonly DemoOptions options;
        private readonly Outcome outcome = new Outcome();
        // Live pictures carry the cameras' clock, so any picture stamped before the
        // demo began comes from the recording.
        private readonly DateTime began = DateTime.UtcNow;

        internal Demo(DemoOptions options)
        {
            this.options = options;
        }

        // The exit status (Outcome).
        internal int Run()
        {
            try
            {
                Directory.CreateDirectory(options.OutputFolder);
                using (var simulator = new DeviceSimulator(options.SimulatorPath, Cameras))
                {
                    Console.WriteLine("simulator: {0} at {1}, recording from {2} ({3} pictures)",
                        string.Join(", ", simulator.Cameras), simulator.Web, Stamp(simulator.RecordingBegin), simulator.RecordedPictures);
                    using (var loop = new ContextLoop())
                    {
                        Play(loop.Context, simulator);
                    }
                }
            }
            catch (Exception e)
            {
                outcome.Fail(Outcome.CouldNotRun, "the demo stopped: " + e.Message);
                Console.Error.WriteLine(e);
            }
            Console.WriteLine("summary: {0}, exit {1}",
                outcome.Faults.Count == 0 ? "every camera played live and recorded" : string.Join("; ", outcome.Faults), outcome.Status);
            return outcome.Status;
        }

        private void Play(TarvoContext context, DeviceSimulator simulator)
        {
            using (var surface = new D3dVideoSurface(context, SurfaceWidth, SurfaceHeight))
            {
                if (!surface.Initialize())
                {
                    throw new InvalidOperationException("the surface's Direct3D device could not be made");
                }
                var meters = MakePanes(surface, simulator);
                try
                {
                    PlayLiveThenRecorded(context, surface, meters, simulator);
                }
                finally
                {
                    foreach (var meter in meters)
                    {
                        meter.Pane.Disconnect();
                        meter.Pane.Dispose();
                    }
                }
            }
        }

        // A pane per camera, row by row, each connected to its camera live.
        private static List<PaneMeter> MakePanes(D3dVideoSurface surface, DeviceSimulator simulator)
        {
            var meters = new List<PaneMeter>();
            for (var i = 0; i < Cameras; i++)
            {
                var pane = surface.CreatePane();
                pane.RequestedPosition = new Rect(i % Columns * PaneWidth, i / Columns * PaneHeight, PaneWidth, PaneHeight);
                var meter = new PaneMeter(simulator.Cameras[i], pane);
                meter.Begin(true);
                meters.Add(meter);
                pane.Connect(simulator.Web, false, meter.Camera, "main", null, (uint)(i + 1));
            }
            return meters;
        }

        private void PlayLiveThenRecorded(TarvoContext context, D3dVideoSurface surface, List<PaneMeter> meters, DeviceSimulator simulator)
        {
            using (var render = new RenderLoop(surface, meters))
            {
                PlayLive(context, meters);
                using (var group = new VideoPlaybackGroup(context))
                {
                    PlayRecorded(group, meters, simulator.RecordingBegin + RecordedOffset);
                    render.Dispose();
                    if (render.Failure != null)
                    {
                        outcome.Fail(Outcome.CouldNotRun, "the render thread stopped: " + render.Failure.Message);
                    }
                    Console.WriteLine("rendered {0} times on the render thread", render.Renders);
                    Save(context, surface, meters);
                }
            }
        }

        // The streams start when a live group starts them; the group goes after the
        // live phase, and the streams stay connected for the recorded one.
        private void PlayLive(TarvoContext context, List<PaneMeter> meters)
        {
            using (var group = new VideoPlaybackGroup(context))
            {
                AddAll(group, meters);
                group.StartLive();
                Thread.Sleep(options.LiveTime);
                Console.WriteLine("live for {0} s:", options.LiveTime.TotalSeconds);
                foreach (var meter in meters)
                {
                    PrintStream("live", meter);
                    if (meter.Shown == 0)
                    {
                        outcome.Fail(Outcome.LiveFailed, meter.Camera + " showed nothing live");
                    }
                }
                group.Reset();
            }
        }

        private void PlayRecorded(VideoPlaybackGroup group, List<PaneMeter> meters, DateTime from)
        {
            var watch = new GroupWatch(group);
            foreach (var meter in meters)
            {
                meter.Begin(false);
            }
            AddAll(group, meters);
            if (StartRecorded(group, watch, meters, from))
            {
                Thread.Sleep(RecordedPlayTime);
                group.Paused = true;
                WaitForStill(meters);
                Console.WriteLine("group: paused at {0}, panes at {1}", Stamp(group.PlaybackTime), PictureTimes(meters));
                for (var step = 1; step <= Steps; step++)
                {
                    StepForwards(group, watch, meters, step);
                }
            }
            Console.WriteLine("recorded from {0}:", Stamp(from));
            foreach (var meter in meters)
            {
                PrintStream("recorded", meter);
            }
            Console.WriteLine("group states: {0}", string.Join(" > ", watch.States()));
        }

        // True when the group started and every pane showed a recorded picture.
        private bool StartRecorded(VideoPlaybackGroup group, GroupWatch watch, List<PaneMeter> meters, DateTime from)
        {
            try
            {
                group.Start(watch.Completion("start"), from, false);
            }
            catch (TarvoException e)
            {
                outcome.Fail(Outcome.RecordedFailed, "the recorded start was refused: " + e.Message);
                Console.WriteLine("group: start from {0} refused: {1}", Stamp(from), e.Message);
                return false;
            }
            var started = watch.WaitFor("start", OperationDeadline);
            Console.WriteLine("group: start from {0} {1}, state {2}", Stamp(from), Result(started), group.State);
            if (started != true)
            {
                outcome.Fail(Outcome.RecordedFailed, "the recorded start " + Result(started));
                return false;
            }
            var silent = WaitUntil(() => meters.Where(meter => !(meter.LastShown < began)).Select(meter => meter.Camera).ToList(), OperationDeadline);
            if (silent.Count > 0)
            {
                outcome.Fail(Outcome.RecordedFailed, string.Join(", ", silent) + " showed no recorded picture");
                return false;
            }
            return true;
        }

        private void StepForwards(VideoPlaybackGroup group, GroupWatch watch, List<PaneMeter> meters, int step)
        {
            var name = "step " + step.ToString(CultureInfo.InvariantCulture);
            var before = meters.Select(meter => meter.LastShown).ToList();
            var shownBefore = meters.Select(meter => meter.Shown).ToList();
            try
            {
                group.Step(watch.Completion(name), Direction.Forwards);
            }
            catch (TarvoException e)
            {
                outcome.Fail(Outcome.RecordedFailed, name + " was refused: " + e.Message);
                Console.WriteLine("group: {0} forwards refused: {1}", name, e.Message);
                return;
            }
            var stepped = watch.WaitFor(name, OperationDeadline);
            // A step shows the next picture of every stream once the panes render it.
            var still = stepped == true
                ? WaitUntil(() => meters.Where((meter, i) => meter.LastShown == before[i]).Select(meter => meter.Camera).ToList(), OperationDeadline)
                : new List<string>();
            WaitForStill(meters);
            Console.WriteLine("group: {0} forwards {1}, playback time {2}, panes moved {3} of {4}, panes at {5}, pictures shown {6}",
                name, Result(stepped), Stamp(group.PlaybackTime), meters.Count - still.Count, meters.Count, PictureTimes(meters),
                string.Join(" ", meters.Select((meter, i) => meter.Shown - shownBefore[i])));
            if (stepped != true)
            {
                outcome.Fail(Outcome.RecordedFailed, name + " " + Result(stepped));
            }
            else if (still.Count > 0)
            {
                outcome.Fail(Outcome.RecordedFailed, name + " left " + string.Join(", ", still) + " on the same picture");
            }
        }

        private void Save(TarvoContext context, D3dVideoSurface surface, List<PaneMeter> meters)
        {
            var saved = new List<string>();
            foreach (var meter in meters)
            {
                using (var image = meter.Pane.GetCurrentImage())
                {
                    if (image == null)
                    {
                        outcome.Fail(Outcome.RecordedFailed, meter.Camera + " has no still image");
                        continue;
                    }
                    saved.Add(SavePng(image, meter.Camera + ".png"));
                }
            }
            using (var image = RenderTargetImage.Read(surface.Surface))
            {
                saved.Add(SavePng(image, "surface.png"));
            }
            var diagnostics = Path.Combine(options.OutputFolder, "diagnostics.json");
            context.WriteDiagnostics(diagnostics);
            saved.Add(diagnostics);
            Console.WriteLine("saved: {0}", string.Join(" ", saved));
        }

        private string SavePng(Bitmap image, string name)
        {
            var path = Path.Combine(options.OutputFolder, name);
            image.Save(path, ImageFormat.Png);
            return path;
        }

        private static void AddAll(VideoPlaybackGroup group, List<PaneMeter> meters)
        {
            foreach (var meter in meters)
            {
                group.Add(meter.Pane.StreamController);
            }
            group.SetIndexStreamController(meters[0].Pane.StreamController);
        }

        // "live camera-1  shown 124  status MediaPresent (Starting > MediaPresent)  error NoError
        // latency 41 ms (max 80)  320x240  25.0 fps" on one line.
        private static void PrintStream(string phase, PaneMeter meter)
        {
            var pane = meter.Pane;
            var resolution = pane.Resolution;
            var stats = pane.VideoStreamStats;
            Console.WriteLine(string.Format(CultureInfo.InvariantCulture,
                "{0} {1}  shown {2}  status {3} ({4})  error {5}  {6}  {7}  {8}",
                phase, meter.Camera, meter.Shown, pane.VideoStatus, meter.Statuses(), pane.VideoErrorType, meter.Latency(),
                resolution.HasValue ? resolution.Value.Width + "x" + resolution.Value.Height : "no size",
                stats != null ? stats.AverageFrameRate.ToString("F1", CultureInfo.InvariantCulture) + " fps" : "no stats"));
        }

        // Waits, within the deadline, until no pane showed a new picture for a while.
        private static void WaitForStill(List<PaneMeter> meters)
        {
            var until = DateTime.UtcNow + OperationDeadline;
            var shown = meters.Select(meter => meter.LastShown).ToList();
            var stillSince = DateTime.UtcNow;
            while (DateTime.UtcNow - stillSince < StillTime && DateTime.UtcNow < until)
            {
                Thread.Sleep(PollPeriod);
                var now = meters.Select(meter => meter.LastShown).ToList();
                if (!now.SequenceEqual(shown))
                {
                    shown = now;
                    stillSince = DateTime.UtcNow;
                }
            }
        }

        // The time of each pane's picture: "22:13:21.120 22:13:21.120 ...".
        private static string PictureTimes(List<PaneMeter> meters)
        {
            return string.Join(" ", meters.Select(meter => meter.LastShown.HasValue
                ? meter.LastShown.Value.ToString("HH:mm:ss.fff", CultureInfo.InvariantCulture) : "-"));
        }

        // Polls `pending` until it is empty or the deadline passes; what is left.
        private static List<string> WaitUntil(Func<List<string>> pending, TimeSpan deadline)
        {
            var until = DateTime.UtcNow + deadline;
            var left = pending();
            while (left.Count > 0 && DateTime.UtcNow < until)
            {
                Thread.Sleep(PollPeriod);
                left = pending();
            }
            return left;
        }

        private static string Result(bool? success)
        {
            return success == null ? "did not complete within " + OperationDeadline.TotalSeconds + " s" : success.Value ? "succeeded" : "failed";
        }

        private static string Stamp(DateTime? time)
        {
            return time.HasValue ? time.Value.ToUniversalTime().ToString("yyyy-MM-dd HH:mm:ss.fff'Z'", CultureInfo.InvariantCulture) : "-";
        }
    }
}
