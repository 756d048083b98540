using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // One native shared-pointer cell. The cell is freed only when this handle is
    // released, which the runtime does once no native call is using it; until then a
    // reset cell stays allocated and empty, so a late call sees a null pointer rather
    // than freed memory.
    internal sealed class NativeCell : SafeHandle
    {
        internal NativeCell() : base(IntPtr.Zero, true)
        {
            IntPtr cell;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_shared_new(out cell, out message), message);
            SetHandle(cell);
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.tarvo_shared_free(handle);
            return true;
        }
    }
}
