using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // Hands a .NET delegate to native code: the native adapter holds the entry point
    // Mono gives for it, and native Delegates made from the adapter call it. Every
    // exception the delegate throws is caught and logged: none may cross into native
    // frames, whose unlocking it would skip.
    //
    // The entry point is rooted until reset and reaches this object only weakly:
    // between the collection that finds an abandoned adapter (and its owner)
    // unreachable and the finalizer that disarms it, native code may still call it,
    // and then the call does nothing instead of meeting a collected delegate.
    //
    // reset (and Dispose) first clears the entry point, then deletes the native
    // adapter; the owner removes its native handlers before. The finalizer only
    // clears the entry point and leaves the native adapter in place, because native
    // objects of an owner finalized after this object may still hold Delegates to
    // it; the owner's own release step then deletes it through reset.
    internal abstract class DelegateAdapterBase : IDisposable
    {
        private Delegate entry;
        private GCHandle root;
        private DelegateAdapterPtr native;

        ~DelegateAdapterBase()
        {
            Disarm();
        }

        // The native adapter that the native Delegate is made of; null once reset.
        internal DelegateAdapterPtr getNativeDelegate()
        {
            return native != null && native.isNotNull() ? native : null;
        }

        public void reset()
        {
            Disarm();
            if (native != null)
            {
                native.reset();
            }
            // The native adapter is gone: nothing can call the entry point any more.
            if (root.IsAllocated)
            {
                root.Free();
            }
        }

        public void Dispose()
        {
            reset();
            GC.SuppressFinalize(this);
        }

        protected void Arm(Delegate entryPoint)
        {
            entry = entryPoint;
            root = GCHandle.Alloc(entryPoint);
            IntPtr adapter;
            IntPtr message;
            var status = NativeMethods.tarvo_delegate_adapter_new(
                Marshal.GetFunctionPointerForDelegate(entryPoint), out adapter, out message);
            NativeCall.Untranslated(status, message);
            native = new DelegateAdapterPtr(adapter);
            // Only reset deletes the native adapter, never a finalizer of its own: the
            // runtime finalizes in no fixed order, and a native Delegate made of it may
            // still be called until the owner's release step has taken it back. An
            // adapter abandoned without reset stays, disarmed, for the process's life.
            GC.SuppressFinalize(native);
        }

        protected static void Guard(Action call)
        {
            try
            {
                call();
            }
            catch (Exception e)
            {
                Logging.ReportCallbackFailure(e);
            }
        }

        private void Disarm()
        {
            if (native != null && native.isNotNull())
            {
                NativeMethods.tarvo_delegate_adapter_reset(native.get());
            }
            GC.KeepAlive(entry);
        }
    }

    // For native Delegates of the form void().
    internal sealed class DelegateAdapter : DelegateAdapterBase
    {
        public delegate void DelegateType();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void Entry();

        private readonly DelegateType target;

        public DelegateAdapter(DelegateType target)
        {
            this.target = target;
            var self = new WeakReference<DelegateAdapter>(this);
            Arm(new Entry(() =>
            {
                DelegateAdapter adapter;
                if (self.TryGetTarget(out adapter))
                {
                    adapter.Invoke();
                }
            }));
        }

        private void Invoke()
        {
            Guard(() => target());
        }
    }

    // For native Delegates of the form void(unsigned int).
    internal sealed class UnsignedDelegateAdapter : DelegateAdapterBase
    {
        public delegate void DelegateType(uint value);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void Entry(uint value);

        private readonly DelegateType target;

        public UnsignedDelegateAdapter(DelegateType target)
        {
            this.target = target;
            var self = new WeakReference<UnsignedDelegateAdapter>(this);
            Arm(new Entry((value) =>
            {
                UnsignedDelegateAdapter adapter;
                if (self.TryGetTarget(out adapter))
                {
                    adapter.Invoke(value);
                }
            }));
        }

        private void Invoke(uint value)
        {
            Guard(() => target(value));
        }
    }

    // For native Delegates of the form void(bool); the flag crosses as 0 or 1.
    internal sealed class BoolDelegateAdapter : DelegateAdapterBase
    {
        public delegate void DelegateType(bool value);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void Entry(int value);

        private readonly DelegateType target;

        public BoolDelegateAdapter(DelegateType target)
        {
            this.target = target;
            var self = new WeakReference<BoolDelegateAdapter>(this);
            Arm(new Entry((value) =>
            {
                BoolDelegateAdapter adapter;
                if (self.TryGetTarget(out adapter))
                {
                    adapter.Invoke(value);
                }
            }));
        }

        private void Invoke(int value)
        {
            Guard(() => target(value != 0));
        }
    }
}
