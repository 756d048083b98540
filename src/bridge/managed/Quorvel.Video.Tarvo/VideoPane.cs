using System;
using System.Drawing;
using System.Windows;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // A stream shown in a pane of a D3dVideoSurface, which creates it.
    public class VideoPane : VideoStream, IVideoPane
    {
        private readonly SharedPtr<D3dRenderPane> nativePane;

        internal VideoPane(TarvoContext context, SharedPtr<D3dRenderPane> nativePane)
            : base(context, nativePane.Cell)
        {
            this.nativePane = nativePane;
        }

        // A copy of the native pane, for the surface's RemovePane.
        internal SharedPtr<D3dRenderPane> NativePane
        {
            get { return nativePane.get(); }
        }

        // No lock: a flag the render thread reads.
        public bool Enabled
        {
            get
            {
                int enabled;
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_get_enabled(nativePane.Cell, out enabled, out message), message);
                GC.KeepAlive(this);
                return enabled != 0;
            }
            set
            {
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_set_enabled(nativePane.Cell, value ? 1 : 0, out message), message);
                GC.KeepAlive(this);
            }
        }

        public Quorvel.Video.Interfaces.FillMode FillMode
        {
            get
            {
                int mode;
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_get_fill_mode(nativePane.Cell, out mode, out message), message);
                }
                GC.KeepAlive(this);
                return Conversions.fillModeFromNative(mode);
            }
            set
            {
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_set_fill_mode(nativePane.Cell, Conversions.toNative(value), out message), message);
                }
                GC.KeepAlive(this);
            }
        }

        // Applied at the surface's next render.
        public Rect RequestedPosition
        {
            get { return position(1); }
            set
            {
                var nativePosition = Conversions.toNative(value);
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Translated(DisplayNativeMethods.tarvo_pane_set_requested_position(nativePane.Cell, ref nativePosition, out message), message);
                }
                GC.KeepAlive(this);
            }
        }

        public Rect Position
        {
            get { return position(0); }
        }

        public void ClearViewPort()
        {
            using (Context.LockReactor())
            {
                IntPtr message;
                NativeCall.Translated(DisplayNativeMethods.tarvo_pane_clear_view_port(nativePane.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        // No lock: the pane guards its current frame. The bitmap owns its pixels.
        public Bitmap GetCurrentImage()
        {
            var image = new StillImage();
            DisplayNativeMethods.ImageAllocate allocate = image.Allocate;
            var given = 0;
            Bitmap result = null;
            try
            {
                IntPtr message;
                var status = DisplayNativeMethods.tarvo_pane_current_image(nativePane.Cell, allocate, IntPtr.Zero, out given, out message);
                NativeCall.Untranslated(status, message);
            }
            finally
            {
                GC.KeepAlive(allocate);
                GC.KeepAlive(this);
                // A failed call gives no image and drops the bitmap made for it.
                result = image.Finish(given != 0);
            }
            return result;
        }

        protected override void Dispose(bool disposing)
        {
            base.Dispose(disposing);
            if (disposing)
            {
                nativePane.Dispose();
            }
        }

        private Rect position(int requested)
        {
            NativeRect nativePosition;
            using (Context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_get_position(nativePane.Cell, requested, out nativePosition, out message), message);
            }
            GC.KeepAlive(this);
            return Conversions.fromNative(nativePosition);
        }
    }
}
