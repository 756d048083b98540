using System;
using System.Collections.Generic;
using System.Threading;
using Quorvel.Video.Tarvo;

namespace Quorvel.Tools.DemoHost
{
    // The host's render thread: renders the surface at a steady rate and lets each
    // pane's meter look at what was shown. Initialize, Render and the render target
    // are used on this thread only while it runs.
    internal sealed class RenderLoop : IDisposable
    {
        // 50 renders a second, twice the cameras' picture rate.
        internal static readonly TimeSpan Period = TimeSpan.FromMilliseconds(20);
        private static readonly TimeSpan StopDeadline = TimeSpan.FromSeconds(10);

        private readonly D3dVideoSurface surface;
        private readonly List<PaneMeter> meters;
        private readonly Thread thread;
        private readonly ManualResetEvent stopping = new ManualResetEvent(false);
        private long renders;

        internal RenderLoop(D3dVideoSurface surface, List<PaneMeter> meters)
        {
            this.surface = surface;
            this.meters = meters;
            thread = new Thread(Run) { Name = "render", IsBackground = true };
            thread.Start();
        }

        // What ended the loop early, or null.
        internal Exception Failure { get; private set; }

        internal long Renders
        {
            get { return Interlocked.Read(ref renders); }
        }

        // Stops the thread; the surface is the caller's again afterwards. A second call
        // finds it stopped.
        public void Dispose()
        {
            if (!thread.IsAlive)
            {
                return;
            }
            stopping.Set();
            if (!thread.Join(StopDeadline))
            {
                throw new TimeoutException("the render thread did not stop");
            }
        }

        private void Run()
        {
            try
            {
                var pacer = new RenderPacer(Period);
                for (;;)
                {
                    surface.Render(DateTime.UtcNow);
                    Interlocked.Increment(ref renders);
                    foreach (var meter in meters)
                    {
                        meter.Look();
                    }
                    if (stopping.WaitOne(pacer.NextWait()))
                    {
                        return;
                    }
                }
            }
            catch (Exception e)
            {
                Failure = e;
            }
        }
    }
}
