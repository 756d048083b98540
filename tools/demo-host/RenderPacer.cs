using System;
using System.Diagnostics;

namespace Quorvel.Tools.DemoHost
{
    // Paces a host's renders: each is due a period after the one before, and renders
    // missed while one ran late are skipped rather than caught up in a burst.
    internal sealed class RenderPacer
    {
        private readonly Stopwatch clock = Stopwatch.StartNew();
        private readonly TimeSpan period;
        private TimeSpan due = TimeSpan.Zero;

        internal RenderPacer(TimeSpan period)
        {
            this.period = period;
        }

        // Since the pacer was made.
        internal TimeSpan Elapsed
        {
            get { return clock.Elapsed; }
        }

        // After a render: how long to wait until the next one is due.
        internal TimeSpan NextWait()
        {
            due += period;
            var wait = due - clock.Elapsed;
            if (wait < TimeSpan.Zero)
            {
                due = clock.Elapsed;
                wait = TimeSpan.Zero;
            }
            return wait;
        }
    }
}
