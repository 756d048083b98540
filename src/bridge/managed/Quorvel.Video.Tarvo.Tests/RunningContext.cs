using System;
using System.Threading;

namespace Quorvel.Video.Tarvo.Tests
{
    // A context whose event loop runs on a thread of its own until disposed.
    internal sealed class RunningContext : IDisposable
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        internal readonly TarvoContext Context = new TarvoContext();
        private readonly Thread loop;

        internal RunningContext()
        {
            loop = new Thread(() => Context.Run());
            loop.IsBackground = true;
            loop.Start();
        }

        // The thread the reactor runs on, where the engine raises its events.
        internal int LoopThreadId
        {
            get { return loop.ManagedThreadId; }
        }

        public void Dispose()
        {
            Context.Stop();
            if (!loop.Join(Deadline))
            {
                throw new TimeoutException("the context's loop did not stop");
            }
            Context.Dispose();
        }
    }
}
