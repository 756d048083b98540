using System;
using System.Threading;
using Quorvel.Video.Tarvo;

namespace Quorvel.Tools.DemoHost
{
    // A context whose event loop runs on a thread of its own until disposed, as a
    // host runs it beside its user interface.
    internal sealed class ContextLoop : IDisposable
    {
        private static readonly TimeSpan StopDeadline = TimeSpan.FromSeconds(10);

        private readonly Thread loop;

        internal ContextLoop()
        {
            Context = new TarvoContext();
            loop = new Thread(() => Context.Run()) { Name = "reactor", IsBackground = true };
            loop.Start();
        }

        internal TarvoContext Context { get; private set; }

        public void Dispose()
        {
            Context.Stop();
            if (!loop.Join(StopDeadline))
            {
                throw new TimeoutException("the context's event loop did not stop");
            }
            Context.Dispose();
        }
    }
}
