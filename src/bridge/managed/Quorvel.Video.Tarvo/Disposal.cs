using System;

namespace Quorvel.Video.Tarvo
{
    // The check a member of a managed class makes before anything else: an object
    // disposed (or finalized), or one whose context is, answers
    // ObjectDisposedException, as .NET objects do, rather than whatever its released
    // natives would make of the call. Dispose itself never checks: a second one is
    // harmless.
    internal static class Disposal
    {
        internal static void Check(bool disposed, object owner)
        {
            if (disposed)
            {
                throw new ObjectDisposedException(owner.GetType().FullName);
            }
        }

        internal static void Check(bool disposed, object owner, TarvoContext context)
        {
            Check(disposed, owner);
            context.CheckAlive();
        }
    }
}
