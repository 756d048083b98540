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
        private FisheyeControlAdapter fisheyeControl;

        internal VideoPane(TarvoContext context, SharedPtr<D3dRenderPane> nativePane)
            : base(context, nativePane.Cell)
        {
            this.nativePane = nativePane;
        }

        // A copy of the native pane, for the surface's RemovePane.
        internal SharedPtr<D3dRenderPane> NativePane
        {
            get
            {
                CheckAlive();
                return nativePane.get();
            }
        }

        // No lock: a flag the render thread reads.
        public bool Enabled
        {
            get
            {
                CheckAlive();
                int enabled;
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_get_enabled(nativePane.Cell, out enabled, out message), message);
                GC.KeepAlive(this);
                return enabled != 0;
            }
            set
            {
                CheckAlive();
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_pane_set_enabled(nativePane.Cell, value ? 1 : 0, out message), message);
                GC.KeepAlive(this);
            }
        }

        public Quorvel.Video.Interfaces.FillMode FillMode
        {
            get
            {
                CheckAlive();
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
                CheckAlive();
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
                CheckAlive();
                var nativePosition = Conversions.toNative(Arguments.PixelRectangle(value, "value"));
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

        // The part of the video shown, normalised to 0..1 on each axis.
        public Rect ViewPort
        {
            get
            {
                CheckAlive();
                NativeViewPort viewPort;
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Untranslated(StreamNativeMethods.tarvo_pane_get_view_port(nativePane.Cell, out viewPort, out message), message);
                }
                GC.KeepAlive(this);
                return Conversions.fromNative(viewPort);
            }
            set
            {
                CheckAlive();
                var viewPort = Conversions.toNativeViewPort(Arguments.ViewPort(value, "value"));
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Translated(StreamNativeMethods.tarvo_pane_set_view_port(nativePane.Cell, ref viewPort, out message), message);
                }
                GC.KeepAlive(this);
            }
        }

        // Where the video lies inside the pane.
        public Rect VideoPosition
        {
            get
            {
                CheckAlive();
                NativeRect videoPosition;
                using (Context.LockReactor())
                {
                    IntPtr message;
                    NativeCall.Untranslated(StreamNativeMethods.tarvo_pane_get_video_position(nativePane.Cell, out videoPosition, out message), message);
                }
                GC.KeepAlive(this);
                return Conversions.fromNative(videoPosition);
            }
        }

        // 0 until the stream's first track description, and while disconnected.
        public int VideoCodecType
        {
            get { return renderInfo().codec; }
        }

        public DateTime? RenderedTimestamp
        {
            get { return Conversions.fromNative(renderInfo().renderedTime); }
        }

        // Null while disconnected or while the size is still unknown.
        public System.Drawing.Size? Resolution
        {
            get
            {
                CheckAlive();
                var info = renderInfo();
                if (info.width > 0 && info.height > 0)
                {
                    return new System.Drawing.Size(info.width, info.height);
                }
                return null;
            }
        }

        public StreamStats VideoStreamStats
        {
            get
            {
                CheckAlive();
                var info = renderInfo();
                return info.connected != 0 ? new StreamStats(info.bitRate, info.frameRate) : null;
            }
        }

        public MediaStatus VideoStatus
        {
            get
            {
                CheckAlive();
                int status, error;
                streamStatus(out status, out error);
                return Conversions.mediaStatusFromNative(status);
            }
        }

        public MediaErrorType VideoErrorType
        {
            get
            {
                CheckAlive();
                int status, error;
                streamStatus(out status, out error);
                return Conversions.mediaErrorFromNative(error);
            }
        }

        public void ClearViewPort()
        {
            CheckAlive();
            using (Context.LockReactor())
            {
                IntPtr message;
                NativeCall.Translated(DisplayNativeMethods.tarvo_pane_clear_view_port(nativePane.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        // A Direct3D dewarper on the pane from now on; a second call returns the same
        // control.
        public override IFisheyeControl EnableFisheye()
        {
            CheckAlive();
            using (Context.LockReactor())
            {
                if (fisheyeControl == null)
                {
                    var native = new SharedPtr<PaneFisheyeControl>();
                    IntPtr message;
                    var status = FisheyeNativeMethods.tarvo_pane_enable_fisheye(nativePane.Cell, native.Cell, out message);
                    if (status != NativeMethods.Ok)
                    {
                        native.Dispose();
                        NativeCall.Untranslated(status, message);
                    }
                    fisheyeControl = new FisheyeControlAdapter(Context, native);
                }
            }
            GC.KeepAlive(this);
            return fisheyeControl;
        }

        // Back to the plain view; the dewarper stays on the pane in plain mode.
        public override void DisableFisheye()
        {
            CheckAlive();
            using (Context.LockReactor())
            {
                if (fisheyeControl != null)
                {
                    fisheyeControl.Mode = FisheyeMode.Plain;
                    fisheyeControl = null;
                }
            }
            GC.KeepAlive(this);
        }

        // No lock: the pane guards its current frame, and a fisheye control's state is
        // read under the lock by the engine. With fisheye on, the image is dewarped as
        // the pane shows it, panorama and PTZ parameters included. The bitmap owns its
        // pixels.
        public Bitmap GetCurrentImage()
        {
            CheckAlive();
            var image = new StillImage();
            DisplayNativeMethods.ImageAllocate allocate = image.Allocate;
            var given = 0;
            Bitmap result = null;
            try
            {
                using (var nativeContext = Context.getNativeContext())
                using (var noFisheye = new SharedPtr<PaneFisheyeControl>())
                {
                    IntPtr message;
                    var status = DisplayNativeMethods.tarvo_pane_current_image(
                        nativeContext.Cell, nativePane.Cell, fisheyeControl != null ? fisheyeControl.Cell : noFisheye.Cell,
                        allocate, IntPtr.Zero, out given, out message);
                    NativeCall.Untranslated(status, message);
                }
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
                if (fisheyeControl != null)
                {
                    fisheyeControl.Dispose();
                    fisheyeControl = null;
                }
                nativePane.Dispose();
            }
        }

        private Rect position(int requested)
        {
            CheckAlive();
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
