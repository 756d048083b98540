using System;

namespace Quorvel.Video.Tarvo
{
    // Owns one native shared pointer to a native of kind T (a marker type naming the
    // native class). Dispose and the finalizer reset it: the native loses this
    // reference and the cell stays, empty.
    internal sealed class SharedPtr<T> : IDisposable
    {
        private readonly NativeCell cell = new NativeCell();

        internal NativeCell Cell
        {
            get { return cell; }
        }

        // No exception may leave a finalizer: it would end the process.
        ~SharedPtr()
        {
            try
            {
                reset();
            }
            catch (Exception)
            {
            }
        }

        public void Dispose()
        {
            reset();
            GC.SuppressFinalize(this);
        }

        // Shares the source's native; the old one loses this reference.
        public void op_Assign(SharedPtr<T> source)
        {
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_shared_assign(cell, source.cell, out message), message);
            GC.KeepAlive(source);
        }

        // A new holder sharing this one's native.
        public SharedPtr<T> get()
        {
            var copy = new SharedPtr<T>();
            copy.op_Assign(this);
            return copy;
        }

        // The native's address (IntPtr.Zero when empty), for identity only.
        public IntPtr op_MemberSelection()
        {
            IntPtr address;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_shared_get(cell, out address, out message), message);
            return address;
        }

        public bool isNotNull()
        {
            int isNull;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_shared_is_null(cell, out isNull, out message), message);
            return isNull == 0;
        }

        public void reset()
        {
            // The cell may already be gone when the finalizer runs at shutdown.
            if (cell.IsClosed)
            {
                return;
            }
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_shared_reset(cell, out message), message);
        }
    }
}
