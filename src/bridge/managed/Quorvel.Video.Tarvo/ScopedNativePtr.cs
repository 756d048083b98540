using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // Owns one single-owner native through its address. reset deletes it; the
    // runtime runs the deletion only once no native call is using the handle.
    internal abstract class ScopedNativePtr : SafeHandle
    {
        protected ScopedNativePtr() : base(IntPtr.Zero, true)
        {
        }

        protected ScopedNativePtr(IntPtr native) : base(IntPtr.Zero, true)
        {
            SetHandle(native);
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        // Deletes the native at `native` (never zero).
        protected abstract void DeleteNative(IntPtr native);

        protected override bool ReleaseHandle()
        {
            DeleteNative(handle);
            return true;
        }

        public IntPtr get()
        {
            return IsClosed ? IntPtr.Zero : handle;
        }

        public IntPtr op_MemberSelection()
        {
            return get();
        }

        public bool isNotNull()
        {
            return get() != IntPtr.Zero;
        }

        public void reset()
        {
            Dispose();
        }

        // Deletes the current native and takes `native` instead.
        public void reset(IntPtr native)
        {
            if (IsClosed)
            {
                throw new ObjectDisposedException(GetType().Name);
            }
            if (handle != IntPtr.Zero)
            {
                DeleteNative(handle);
            }
            SetHandle(native);
        }

        public void swap(ScopedNativePtr other)
        {
            if (IsClosed || other.IsClosed)
            {
                throw new ObjectDisposedException(GetType().Name);
            }
            var mine = handle;
            SetHandle(other.handle);
            other.SetHandle(mine);
        }
    }

    internal sealed class Crc32Ptr : ScopedNativePtr
    {
        internal Crc32Ptr(IntPtr native) : base(native)
        {
        }

        protected override void DeleteNative(IntPtr native)
        {
            NativeMethods.tarvo_crc32_delete(native);
        }
    }

    internal sealed class DelegateAdapterPtr : ScopedNativePtr
    {
        internal DelegateAdapterPtr(IntPtr native) : base(native)
        {
        }

        protected override void DeleteNative(IntPtr native)
        {
            NativeMethods.tarvo_delegate_adapter_delete(native);
        }
    }
}
