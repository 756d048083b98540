using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Threading;
using System.Windows;
using Quorvel.Tools.DemoHost;
using Quorvel.Video.Tarvo;

// A video wall as a host draws it: a 1280x960 surface of 16 panes (4x4) of 320x240
// live cameras, rendered from a host thread every 20 ms through the managed API.
// The reference is the same surface and panes rendered before any stream started,
// measured in the same run. What each pane showed is counted against the cameras'
// 25 pictures a second.
// Usage: HostSurfaceBench.exe <seconds> <device simulator program>. Prints one line
// of name=value pairs.
internal static class HostSurfaceBench
{
    private const int Columns = 4;
    private const int Rows = 4;
    private const int PaneWidth = 320;
    private const int PaneHeight = 240;
    // The simulator serves at most eight connections at once, so two serve the wall.
    private const int CamerasPerSimulator = 8;
    private const double CameraRate = 25.0;
    private static readonly TimeSpan Period = TimeSpan.FromMilliseconds(20);
    private static readonly TimeSpan IdleTime = TimeSpan.FromSeconds(1);
    private static readonly TimeSpan FirstPictureDeadline = TimeSpan.FromSeconds(30);
    // Streams settle (first key picture, live clock) before the measuring starts.
    private static readonly TimeSpan SettleTime = TimeSpan.FromSeconds(1);

    private static int Main(string[] arguments)
    {
        if (arguments.Length != 2)
        {
            Console.Error.WriteLine("usage: HostSurfaceBench.exe <seconds> <device simulator program>");
            return 2;
        }
        var seconds = TimeSpan.FromSeconds(double.Parse(arguments[0], CultureInfo.InvariantCulture));
        var simulators = new List<DeviceSimulator>();
        try
        {
            for (var i = 0; i < Columns * Rows / CamerasPerSimulator; i++)
            {
                simulators.Add(new DeviceSimulator(arguments[1], CamerasPerSimulator));
            }
            using (var loop = new ContextLoop())
            using (var surface = new D3dVideoSurface(loop.Context, Columns * PaneWidth, Rows * PaneHeight))
            {
                if (!surface.Initialize())
                {
                    throw new InvalidOperationException("the surface's Direct3D device could not be made");
                }
                var meters = MakePanes(surface, simulators);
                try
                {
                    Measure(loop.Context, surface, meters, seconds);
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
            return 0;
        }
        catch (Exception e)
        {
            Console.Error.WriteLine(e);
            return 1;
        }
        finally
        {
            foreach (var simulator in simulators)
            {
                simulator.Dispose();
            }
        }
    }

    private static List<PaneMeter> MakePanes(D3dVideoSurface surface, List<DeviceSimulator> simulators)
    {
        var meters = new List<PaneMeter>();
        for (var i = 0; i < Columns * Rows; i++)
        {
            var simulator = simulators[i / CamerasPerSimulator];
            var pane = surface.CreatePane();
            pane.RequestedPosition = new Rect(i % Columns * PaneWidth, i / Columns * PaneHeight, PaneWidth, PaneHeight);
            var meter = new PaneMeter(simulator.Cameras[i % CamerasPerSimulator], pane);
            meter.Begin(true);
            meters.Add(meter);
            pane.Connect(simulator.Web, false, meter.Camera, "main", null, (uint)(i + 1));
        }
        return meters;
    }

    private static void Measure(TarvoContext context, D3dVideoSurface surface, List<PaneMeter> meters, TimeSpan seconds)
    {
        var idle = Render(surface, meters, IdleTime, () => false);
        using (var group = new VideoPlaybackGroup(context))
        {
            foreach (var meter in meters)
            {
                group.Add(meter.Pane.StreamController);
            }
            group.SetIndexStreamController(meters[0].Pane.StreamController);
            group.StartLive();
            Render(surface, meters, FirstPictureDeadline, () => meters.All(meter => meter.Shown > 0));
            if (meters.Any(meter => meter.Shown == 0))
            {
                throw new InvalidOperationException("a pane showed nothing live within " + FirstPictureDeadline.TotalSeconds + " s");
            }
            Render(surface, meters, SettleTime, () => false);
            foreach (var meter in meters)
            {
                meter.Begin(true);
            }
            var live = Render(surface, meters, seconds, () => false);
            var rates = meters.Select(meter => meter.Shown / live.Elapsed.TotalSeconds).ToList();
            Console.WriteLine(string.Format(CultureInfo.InvariantCulture,
                "render_p50_ms={0:F3} render_p99_ms={1:F3} idle_render_p99_ms={2:F3} renders_per_s={3:F2} " +
                "shown_per_pane_per_s_min={4:F2} shown_per_pane_per_s_mean={5:F2} shown_share_min={6:F4} camera_per_s={7:F0}",
                live.Percentile(0.50), live.Percentile(0.99), idle.Percentile(0.99), live.Count / live.Elapsed.TotalSeconds,
                rates.Min(), rates.Average(), rates.Min() / CameraRate, CameraRate));
            group.Reset();
        }
    }

    // Renders every period for `time`, or until `done` holds, as a host's render
    // thread does: a render that ran late skips the periods it missed.
    private static Renders Render(D3dVideoSurface surface, List<PaneMeter> meters, TimeSpan time, Func<bool> done)
    {
        var result = new Renders();
        var pacer = new RenderPacer(Period);
        while (pacer.Elapsed < time && !done())
        {
            var start = pacer.Elapsed;
            surface.Render(DateTime.UtcNow);
            result.Add(pacer.Elapsed - start);
            foreach (var meter in meters)
            {
                meter.Look();
            }
            Thread.Sleep(pacer.NextWait());
        }
        result.Elapsed = pacer.Elapsed;
        return result;
    }

    private sealed class Renders
    {
        private readonly List<double> milliseconds = new List<double>();

        internal TimeSpan Elapsed { get; set; }

        internal int Count
        {
            get { return milliseconds.Count; }
        }

        internal void Add(TimeSpan took)
        {
            milliseconds.Add(took.TotalMilliseconds);
        }

        internal double Percentile(double share)
        {
            if (milliseconds.Count == 0)
            {
                return 0;
            }
            var sorted = milliseconds.OrderBy(value => value).ToList();
            return sorted[Math.Min(sorted.Count - 1, (int)(share * sorted.Count))];
        }
    }
}
