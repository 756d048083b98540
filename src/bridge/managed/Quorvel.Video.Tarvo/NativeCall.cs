using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // Turns a native status into the managed failure its member throws: members that
    // translate throw TarvoException with the native message; the others throw what
    // the runtime throws for a failure in native code (SEHException), carrying the
    // same message.
    //
    // The shape of a member that calls native code: convert the arguments (strings
    // with Utf8.ToNative, which refuses null); take `using (context.LockReactor())`
    // when it touches natives the reactor thread also uses; call the export with its
    // holders (SafeHandles keep the natives alive for the call); pass the status to
    // Translated or Untranslated as the member's contract says; end with
    // GC.KeepAlive(this) so that no finalizer runs during the call.
    internal static class NativeCall
    {
        internal static void Translated(int status, IntPtr message)
        {
            if (status != NativeMethods.Ok)
            {
                throw new TarvoException(TakeMessage(message));
            }
        }

        internal static void Untranslated(int status, IntPtr message)
        {
            if (status != NativeMethods.Ok)
            {
                throw new SEHException(TakeMessage(message));
            }
        }

        // The message's text; frees it.
        internal static string TakeMessage(IntPtr message)
        {
            if (message == IntPtr.Zero)
            {
                return string.Empty;
            }
            try
            {
                return Utf8.FromNative(message);
            }
            finally
            {
                NativeMethods.tarvo_message_free(message);
            }
        }
    }
}
