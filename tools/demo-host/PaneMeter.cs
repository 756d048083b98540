using System;
using System.Collections.Generic;
using System.Globalization;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo;

namespace Quorvel.Tools.DemoHost
{
    // What one pane showed during a phase of the demo: the pictures it showed (each
    // render that found a new rendered picture), and for live pictures the latency
    // from the camera's stamp to the render that showed it. Looked at by the render
    // thread after each render, read by the main thread.
    internal sealed class PaneMeter
    {
        private readonly object guard = new object();
        private readonly IVideoPane pane;
        private readonly List<MediaStatus> statuses = new List<MediaStatus>();
        private DateTime? lastShown;
        private bool live;
        private int shown;
        private TimeSpan latencySum;
        private TimeSpan latencyMax;

        internal PaneMeter(string camera, IVideoPane pane)
        {
            Camera = camera;
            this.pane = pane;
            // Raised on the reactor thread under its lock, which the status read takes
            // again.
            pane.VideoStatusChanged += (sender, args) => AddStatus(pane.VideoStatus);
        }

        internal string Camera { get; private set; }

        internal IVideoPane Pane
        {
            get { return pane; }
        }

        // Starts a new phase: nothing shown and no status yet; `live` says whether
        // latencies count.
        internal void Begin(bool live)
        {
            lock (guard)
            {
                this.live = live;
                shown = 0;
                latencySum = TimeSpan.Zero;
                latencyMax = TimeSpan.Zero;
                statuses.Clear();
            }
        }

        // On the render thread, after the surface rendered.
        internal void Look()
        {
            var now = DateTime.UtcNow;
            var rendered = pane.RenderedTimestamp;
            lock (guard)
            {
                if (rendered == null || rendered == lastShown)
                {
                    return;
                }
                lastShown = rendered;
                shown++;
                if (live)
                {
                    var latency = now - rendered.Value;
                    latencySum += latency;
                    latencyMax = latency > latencyMax ? latency : latencyMax;
                }
            }
        }

        internal int Shown
        {
            get
            {
                lock (guard)
                {
                    return shown;
                }
            }
        }

        internal DateTime? LastShown
        {
            get
            {
                lock (guard)
                {
                    return lastShown;
                }
            }
        }

        // The stream's statuses in the order they came, a repeat taken once:
        // "Starting > MediaPresent > NoMediaPresent".
        internal string Statuses()
        {
            lock (guard)
            {
                return statuses.Count == 0 ? "-" : string.Join(" > ", statuses);
            }
        }

        // "latency 40 ms (max 60)" for live pictures, "latency -" otherwise.
        internal string Latency()
        {
            lock (guard)
            {
                if (!live || shown == 0)
                {
                    return "latency -";
                }
                var mean = latencySum.TotalMilliseconds / shown;
                return string.Format(CultureInfo.InvariantCulture, "latency {0:F0} ms (max {1:F0})", mean, latencyMax.TotalMilliseconds);
            }
        }

        private void AddStatus(MediaStatus status)
        {
            lock (guard)
            {
                if (statuses.Count == 0 || statuses[statuses.Count - 1] != status)
                {
                    statuses.Add(status);
                }
            }
        }
    }
}
