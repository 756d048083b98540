using System;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Holds the reactor lock (recursive) until disposed. Over an empty reactor holder
    // (the context has released its reactor) it holds nothing. The holder's cell is
    // pinned against release once for the lock's lifetime, so that taking and giving
    // back the lock cost one native call each and nothing more.
    internal sealed class ScopedReactorLock : IDisposable
    {
        private readonly NativeCell cell;
        private bool pinned;
        private bool held;

        internal ScopedReactorLock(SharedPtr<Reactor> reactor)
        {
            cell = reactor.Cell;
            cell.DangerousAddRef(ref pinned);
            int took;
            IntPtr message;
            var status = NativeMethods.tarvo_reactor_lock(cell.DangerousGetHandle(), out took, out message);
            if (status != NativeMethods.Ok)
            {
                Unpin();
                NativeCall.Untranslated(status, message);
            }
            held = took != 0;
        }

        public void Dispose()
        {
            if (!held)
            {
                Unpin();
                return;
            }
            held = false;
            IntPtr message;
            var status = NativeMethods.tarvo_reactor_unlock(cell.DangerousGetHandle(), out message);
            Unpin();
            NativeCall.Untranslated(status, message);
        }

        private void Unpin()
        {
            if (pinned)
            {
                pinned = false;
                cell.DangerousRelease();
            }
        }
    }
}
