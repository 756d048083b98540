using System;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Holds the reactor lock (recursive) until disposed. Over an empty reactor holder
    // (the context has released its reactor) it holds nothing.
    internal sealed class ScopedReactorLock : IDisposable
    {
        private readonly SharedPtr<Reactor> reactor;
        private bool held;

        internal ScopedReactorLock(SharedPtr<Reactor> reactor)
        {
            this.reactor = reactor;
            int took;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_reactor_lock(reactor.Cell, out took, out message), message);
            held = took != 0;
        }

        public void Dispose()
        {
            if (!held)
            {
                return;
            }
            held = false;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_reactor_unlock(reactor.Cell, out message), message);
        }
    }
}
