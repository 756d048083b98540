using System;
using System.Collections.Generic;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // The managed root: owns the native context, runs and stops its event loop and
    // exposes its settings. Every other managed class reaches the engine through it.
    public class TarvoContext : ITarvoContext, IVolumeControl
    {
        private readonly SharedPtr<NativeContext> nativeContext = new SharedPtr<NativeContext>();
        // The reactor that locking members lock, fetched once; empty after Dispose.
        private SharedPtr<Reactor> reactor;
        private TextureFilterType downscaleFilterType;
        private int maxAnisotropy;
        private IStreamTokenRequesterFactory streamTokenRequesterFactory;
        // Set first thing by Dispose and the finalizer; read by every member's check,
        // also from other threads and by objects made of this context.
        private volatile bool disposed;

        public TarvoContext()
        {
            IntPtr message;
            var status = NativeMethods.tarvo_context_create(nativeContext.Cell, out message);
            if (status != NativeMethods.Ok)
            {
                nativeContext.Dispose();
                NativeCall.Translated(status, message);
            }
            reactor = getReactor();
        }

        ~TarvoContext()
        {
            Dispose(false);
        }

        public IStreamTokenRequesterFactory StreamTokenRequesterFactory
        {
            get
            {
                CheckAlive();
                return streamTokenRequesterFactory;
            }
            set
            {
                CheckAlive();
                streamTokenRequesterFactory = value;
            }
        }

        public TextureFilterType DownscaleFilterType
        {
            get { CheckAlive(); return downscaleFilterType; }
            set { CheckAlive(); downscaleFilterType = value; }
        }

        public int MaxAnisotropy
        {
            get { CheckAlive(); return maxAnisotropy; }
            set { CheckAlive(); maxAnisotropy = value; }
        }

        public bool AudioAvailable
        {
            get
            {
                CheckAlive();
                int available;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_audio_available(nativeContext.Cell, out available, out message), message);
                GC.KeepAlive(this);
                return available != 0;
            }
        }

        // 0.0 to 1.0; reads 0.0 and ignores changes without a sound device.
        public double GlobalAudioVolume
        {
            get
            {
                CheckAlive();
                double volume;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_get_global_volume(nativeContext.Cell, out volume, out message), message);
                GC.KeepAlive(this);
                return volume;
            }
            set
            {
                CheckAlive();
                IntPtr message;
                NativeCall.Translated(NativeMethods.tarvo_context_set_global_volume(nativeContext.Cell, value, out message), message);
                GC.KeepAlive(this);
            }
        }

        public bool GpuEnabled
        {
            get
            {
                CheckAlive();
                int enabled;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_get_gpu_enabled(nativeContext.Cell, out enabled, out message), message);
                GC.KeepAlive(this);
                return enabled != 0;
            }
            set
            {
                CheckAlive();
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_set_gpu_enabled(nativeContext.Cell, value ? 1 : 0, out message), message);
                GC.KeepAlive(this);
            }
        }

        // A negative maximum sets no limit.
        public int MaxGpuDecoders
        {
            get
            {
                CheckAlive();
                int maximum;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_get_max_gpu_decoders(nativeContext.Cell, out maximum, out message), message);
                GC.KeepAlive(this);
                return maximum;
            }
            set
            {
                CheckAlive();
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_set_max_gpu_decoders(nativeContext.Cell, value, out message), message);
                GC.KeepAlive(this);
            }
        }

        public int GpuAdapterId
        {
            get
            {
                CheckAlive();
                int adapter;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_get_gpu_adapter_id(nativeContext.Cell, out adapter, out message), message);
                GC.KeepAlive(this);
                return adapter;
            }
            set
            {
                CheckAlive();
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_context_set_gpu_adapter_id(nativeContext.Cell, value, out message), message);
                GC.KeepAlive(this);
            }
        }

        // A new list on every read, in adapter order.
        public IList<string> VideoAdapters
        {
            get
            {
                CheckAlive();
                var adapters = new List<string>();
                NativeMethods.AdapterAdder add = (user, description) => adapters.Add(Utf8.FromNative(description));
                IntPtr message;
                var status = NativeMethods.tarvo_video_adapters(add, IntPtr.Zero, out message);
                GC.KeepAlive(add);
                NativeCall.Untranslated(status, message);
                return adapters;
            }
        }

        // Certificates the engine's HTTPS clients trust besides the system's: a PEM
        // file or a directory of hashed PEM files. Peers are always verified.
        public void AddTrustAnchors(string path)
        {
            CheckAlive();
            var nativePath = Utf8.ToNative(path);
            IntPtr message;
            NativeCall.Translated(NativeMethods.tarvo_context_add_trust_anchors(nativeContext.Cell, nativePath, out message), message);
            GC.KeepAlive(this);
        }

        // Under the reactor lock. Failures to build, open or write are not reported.
        public void WriteDiagnostics(string path)
        {
            CheckAlive();
            var nativePath = Utf8.ToNative(path);
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_context_write_diagnostics(nativeContext.Cell, nativePath, out message), message);
            GC.KeepAlive(this);
        }

        // Runs the event loop on the calling thread until Stop.
        public void Run()
        {
            CheckAlive();
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_context_run(nativeContext.Cell, out message), message);
            GC.KeepAlive(this);
        }

        // Any thread.
        public void Stop()
        {
            CheckAlive();
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_context_stop(nativeContext.Cell, out message), message);
            GC.KeepAlive(this);
        }

        // Releases this holder's reference; the native context goes with its last
        // native holder. No lock.
        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        internal SharedPtr<NativeContext> getNativeContext()
        {
            return nativeContext.get();
        }

        // Empty once the native context is gone.
        internal SharedPtr<Reactor> getReactor()
        {
            var holder = new SharedPtr<Reactor>();
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_context_get_reactor(nativeContext.Cell, holder.Cell, out message), message);
            GC.KeepAlive(this);
            return holder;
        }

        // Holds the reactor lock until disposed: `using (context.LockReactor()) { ... }`
        // around every use of native objects from a host thread.
        internal ScopedReactorLock LockReactor()
        {
            return new ScopedReactorLock(reactor);
        }

        // ObjectDisposedException once disposed; every object made of this context
        // checks it too.
        internal void CheckAlive()
        {
            Disposal.Check(disposed, this);
        }

        protected virtual void Dispose(bool disposing)
        {
            disposed = true;
            if (disposing)
            {
                if (reactor != null)
                {
                    reactor.Dispose();
                }
                nativeContext.Dispose();
            }
            else
            {
                try
                {
                    nativeContext.reset();
                }
                catch (Exception)
                {
                    // No exception may leave a finalizer: it would end the process.
                }
            }
        }
    }
}
