using System;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Holds the reactor lock (recursive) until disposed. Over an empty reactor holder
    // (the context has released its reactor) it holds nothing. The lock is given back
    // through the hold the native side handed out when it took it, never through the
    // holder's cell again: another thread may empty that cell in between (a context
    // disposed meanwhile), and the lock must still be given back.
    internal sealed class ScopedReactorLock : IDisposable
    {
        private IntPtr hold;

        internal ScopedReactorLock(SharedPtr<Reactor> reactor)
        {
            var cell = reactor.Cell;
            var pinned = false;
            int status;
            IntPtr message;
            try
            {
                cell.DangerousAddRef(ref pinned);
                status = NativeMethods.tarvo_reactor_lock(cell.DangerousGetHandle(), out hold, out message);
            }
            finally
            {
                if (pinned)
                {
                    cell.DangerousRelease();
                }
            }
            NativeCall.Untranslated(status, message);
        }

        public void Dispose()
        {
            var held = hold;
            if (held == IntPtr.Zero)
            {
                return;
            }
            hold = IntPtr.Zero;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_reactor_unlock(held, out message), message);
        }
    }
}
