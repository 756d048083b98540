using System;
using System.Threading;

namespace Quorvel.Video.Tarvo.Tests
{
    // A context whose event loop runs on a thread of its own until disposed.
    internal sealed class RunningContext : IDisposable
    {
        private static readonly TimeSpan StopDeadline = TimeSpan.FromSeconds(10);

        private readonly Thread loop;

        internal RunningContext()
        {
            Context = new TarvoContext();
            loop = new Thread(() => Context.Run());
            loop.IsBackground = true;
            loop.Start();
        }

        internal TarvoContext Context { get; private set; }

        public void Dispose()
        {
            Context.Stop();
            if (!loop.Join(StopDeadline))
            {
                throw new TimeoutException("the context's loop did not stop");
            }
            Context.Dispose();
        }
    }
}
