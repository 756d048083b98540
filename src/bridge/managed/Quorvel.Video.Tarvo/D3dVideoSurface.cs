using System;
using System.Windows;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo
{
    // The host's Direct3D 9 surface: a hidden window and a render surface drawing into
    // its own render target. The render path (Initialize, Render, Resize, Reset,
    // Surface) runs on the host's render thread without the reactor lock; the native
    // surface orders those calls itself.
    public class D3dVideoSurface : IVideoSurface
    {
        private readonly TarvoContext context;
        private readonly VideoSurfacePtr native;
        private TimeSpan maxRenderDelay = TimeSpan.Zero;
        private volatile bool disposed;

        public D3dVideoSurface(ITarvoContext context, int width, int height)
        {
            this.context = (TarvoContext)Arguments.NotNull(context, "context");
            this.context.CheckAlive();
            Arguments.SurfaceSide(width, "width");
            Arguments.SurfaceSide(height, "height");
            using (var nativeContext = this.context.getNativeContext())
            {
                IntPtr surface;
                IntPtr message;
                var status = SurfaceNativeMethods.tarvo_video_surface_new(
                    nativeContext.Cell, width, height, this.context.GpuAdapterId,
                    Conversions.toNative(this.context.DownscaleFilterType),
                    this.context.MaxAnisotropy, out surface, out message);
                NativeCall.Translated(status, message);
                native = new VideoSurfacePtr(surface);
            }
        }

        // Under the reactor lock: the surface's pane list changes only there.
        public IVideoPane CreatePane()
        {
            CheckAliveWithContext();
            using (context.LockReactor())
            {
                var nativePane = new SharedPtr<Native.D3dRenderPane>();
                IntPtr message;
                var status = SurfaceNativeMethods.tarvo_video_surface_create_pane(native, nativePane.Cell, out message);
                if (status != NativeMethods.Ok)
                {
                    nativePane.Dispose();
                    NativeCall.Translated(status, message);
                }
                try
                {
                    var pane = new VideoPane(context, nativePane);
                    pane.setMaxRenderDelay(maxRenderDelay);
                    GC.KeepAlive(this);
                    return pane;
                }
                catch (Exception error)
                {
                    nativePane.Dispose();
                    throw new TarvoException(error.Message);
                }
            }
        }

        // The managed pane stays usable as an object; it just no longer draws here.
        public void RemovePane(IVideoPane pane)
        {
            CheckAliveWithContext();
            Arguments.NotNull(pane, "pane");
            using (var nativePane = ((VideoPane)pane).NativePane)
            using (context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(SurfaceNativeMethods.tarvo_video_surface_remove_pane(native, nativePane.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        // Given to every pane created afterwards.
        public TimeSpan MaxRenderDelay
        {
            get
            {
                CheckAlive();
                return maxRenderDelay;
            }
            set
            {
                CheckAlive();
                maxRenderDelay = value;
            }
        }

        public bool Initialize()
        {
            CheckAlive();
            int initialized;
            IntPtr message;
            NativeCall.Translated(SurfaceNativeMethods.tarvo_video_surface_initialize(native, out initialized, out message), message);
            GC.KeepAlive(this);
            return initialized != 0;
        }

        public void Render(DateTime presentationTime)
        {
            render(Conversions.toNative(presentationTime));
        }

        // At the current time.
        public void Render()
        {
            render(0);
        }

        // Applied at the next Render.
        public void Resize(Size size)
        {
            CheckAlive();
            Arguments.SurfaceSide(size.Width, "size");
            Arguments.SurfaceSide(size.Height, "size");
            var nativeSize = Conversions.toNative(size);
            IntPtr message;
            NativeCall.Untranslated(SurfaceNativeMethods.tarvo_video_surface_resize(native, nativeSize.width, nativeSize.height, out message), message);
            GC.KeepAlive(this);
        }

        // The next Render makes the device anew.
        public void Reset()
        {
            CheckAlive();
            IntPtr message;
            NativeCall.Untranslated(SurfaceNativeMethods.tarvo_video_surface_reset(native, out message), message);
            GC.KeepAlive(this);
        }

        // Read anew on every get: after a reset or a device loss the next render makes a
        // new target. The address last handed out stays a live surface until the next
        // get or Dispose.
        public IntPtr Surface
        {
            get
            {
                CheckAlive();
                IntPtr target;
                IntPtr message;
                NativeCall.Untranslated(SurfaceNativeMethods.tarvo_video_surface_render_target(native, out target, out message), message);
                GC.KeepAlive(this);
                return target;
            }
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        protected virtual void Dispose(bool disposing)
        {
            disposed = true;
            native.reset();
        }

        // The render path draws on after the context is disposed (the native surface
        // holds what it needs); the pane list needs the context's reactor too.
        private void CheckAlive()
        {
            Disposal.Check(disposed, this);
        }

        private void CheckAliveWithContext()
        {
            Disposal.Check(disposed, this, context);
        }

        internal VideoSurfacePtr Native
        {
            get { return native; }
        }

        private void render(ulong time)
        {
            CheckAlive();
            IntPtr message;
            NativeCall.Translated(SurfaceNativeMethods.tarvo_video_surface_render(native, time, out message), message);
            GC.KeepAlive(this);
        }
    }
}
