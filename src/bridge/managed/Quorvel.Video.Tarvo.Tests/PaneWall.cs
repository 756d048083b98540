using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using System.Windows;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // A surface with one pane per simulated camera side by side, each pane's stream
    // connected to its camera, rendered from the test's thread as a host's render
    // thread would.
    internal sealed class PaneWall : IDisposable
    {
        internal const int PaneWidth = 160;
        internal const int PaneHeight = 120;
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(20);
        private static readonly TimeSpan RenderPeriod = TimeSpan.FromMilliseconds(10);

        private readonly D3dVideoSurface surface;
        private readonly List<VideoPane> panes = new List<VideoPane>();

        internal PaneWall(TarvoContext context, SimulatorProcess simulator, int cameras)
        {
            surface = new D3dVideoSurface(context, PaneWidth * cameras, PaneHeight);
            Assert.IsTrue(surface.Initialize());
            for (var camera = 1; camera <= cameras; camera++)
            {
                var pane = (VideoPane)surface.CreatePane();
                pane.RequestedPosition = new Rect(PaneWidth * (camera - 1), 0, PaneWidth, PaneHeight);
                pane.Connect(simulator.Web, false, "camera-" + camera, "main", null, (uint)camera);
                panes.Add(pane);
            }
        }

        internal IReadOnlyList<VideoPane> Panes
        {
            get { return panes; }
        }

        // What each pane shows, in pane order; null for a pane that shows nothing yet.
        internal DateTime?[] Shown()
        {
            return panes.Select(pane => pane.RenderedTimestamp).ToArray();
        }

        // Renders until `done` holds, failing with `what` after the deadline.
        internal void RenderUntil(Func<bool> done, string what)
        {
            var until = DateTime.UtcNow + Deadline;
            for (;;)
            {
                surface.Render(DateTime.UtcNow);
                if (done())
                {
                    return;
                }
                Assert.IsTrue(DateTime.UtcNow < until, what);
                Thread.Sleep(RenderPeriod);
            }
        }

        // Renders until every pane shows a time `accept` takes, and returns them.
        internal DateTime[] RenderUntilShown(Func<DateTime, bool> accept, string what)
        {
            DateTime?[] shown = null;
            RenderUntil(() =>
            {
                shown = Shown();
                return shown.All(time => time.HasValue && accept(time.Value));
            }, what);
            return shown.Select(time => time.Value).ToArray();
        }

        // Renders for `span` and returns how far each pane's time moved per second
        // of the wall clock, measured from what it showed before.
        internal double[] RatesOver(TimeSpan span)
        {
            var before = Shown();
            var begin = DateTime.UtcNow;
            RenderUntil(() => DateTime.UtcNow - begin >= span, "the wall clock moves");
            var elapsed = (DateTime.UtcNow - begin).TotalSeconds;
            return Shown().Select((time, pane) => (time.Value - before[pane].Value).TotalSeconds / elapsed).ToArray();
        }

        public void Dispose()
        {
            foreach (var pane in panes)
            {
                pane.Dispose();
            }
            surface.Dispose();
        }
    }
}
