using System;
using System.Windows;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // The host's fisheye control of one pane, over the pane's native fisheye control.
    // Every member takes the reactor lock; the setters translate native failures.
    public class FisheyeControlAdapter : IFisheyeControl, IDisposable
    {
        private readonly TarvoContext context;
        private readonly SharedPtr<PaneFisheyeControl> native;

        internal FisheyeControlAdapter(ITarvoContext context, SharedPtr<PaneFisheyeControl> native)
        {
            this.context = (TarvoContext)context;
            this.native = native;
        }

        ~FisheyeControlAdapter()
        {
            Dispose(false);
        }

        internal NativeCell Cell
        {
            get { return native.Cell; }
        }

        public FisheyeMode Mode
        {
            get { return ModeFromNative(state().mode); }
            set
            {
                var mode = ModeToNative(value);
                setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_mode(native.Cell, mode, out message));
            }
        }

        public FisheyeMountType MountType
        {
            get { return MountTypeFromNative(state().mountType); }
            set
            {
                var type = MountTypeToNative(value);
                setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_mount_type(native.Cell, type, out message));
            }
        }

        public double MountAngle
        {
            get { return state().mountAngle; }
            set { setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_mount_angle(native.Cell, value, out message)); }
        }

        public double Pan
        {
            get { return state().pan; }
        }

        public double Tilt
        {
            get { return state().tilt; }
        }

        public double FieldOfView
        {
            get { return state().fieldOfView; }
            set { setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_field_of_view(native.Cell, value, out message)); }
        }

        public void SetPanTilt(double pan, double tilt)
        {
            setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_pan_tilt(native.Cell, pan, tilt, out message));
        }

        public void SetCeilingPanoramaParams(int startAngle, int angularWidth, int degreesFromEdge, int degreesFromCenter)
        {
            setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_panorama(native.Cell, 0, startAngle, angularWidth, degreesFromEdge, degreesFromCenter, out message));
        }

        public void SetWallPanoramaParams(int startAngle, int angularWidth, int degreesFromTop, int degreesFromBottom)
        {
            setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_panorama(native.Cell, 1, startAngle, angularWidth, degreesFromTop, degreesFromBottom, out message));
        }

        public IFisheyeImageParams GetImageParams()
        {
            FisheyeNativeMethods.ImageParams parameters;
            using (context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(FisheyeNativeMethods.tarvo_fisheye_get_image_params(native.Cell, out parameters, out message), message);
            }
            GC.KeepAlive(this);
            return new FisheyeImageParams
            {
                Size = new Size(parameters.width, parameters.height),
                Center = new Point(parameters.centerX, parameters.centerY),
                FocalLength = parameters.focalLength,
                Projection = ProjectionFromNative(parameters.projection),
            };
        }

        public void SetImageParams(Size size, Point center, double focalLength, FisheyeProjection projection)
        {
            var nativeSize = Conversions.toNative(size);
            var nativeCenter = Conversions.toNative(center);
            var parameters = new FisheyeNativeMethods.ImageParams
            {
                width = nativeSize.width,
                height = nativeSize.height,
                centerX = nativeCenter.x,
                centerY = nativeCenter.y,
                focalLength = focalLength,
                projection = ProjectionToNative(projection),
            };
            setter((out IntPtr message) => FisheyeNativeMethods.tarvo_fisheye_set_image_params(native.Cell, ref parameters, out message));
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        // Under the reactor lock, through the reactor holder, which takes none once the
        // context has released its reactor.
        protected virtual void Dispose(bool disposing)
        {
            try
            {
                using (var reactor = context.getReactor())
                using (new ScopedReactorLock(reactor))
                {
                    native.reset();
                }
            }
            catch (Exception)
            {
                // No exception may leave a finalizer: it would end the process.
                if (disposing)
                {
                    throw;
                }
            }
        }

        private delegate int NativeSetter(out IntPtr message);

        private void setter(NativeSetter call)
        {
            int status;
            IntPtr message;
            using (context.LockReactor())
            {
                status = call(out message);
            }
            GC.KeepAlive(this);
            NativeCall.Translated(status, message);
        }

        private FisheyeNativeMethods.State state()
        {
            FisheyeNativeMethods.State current;
            using (context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(FisheyeNativeMethods.tarvo_fisheye_get_state(native.Cell, out current, out message), message);
            }
            GC.KeepAlive(this);
            return current;
        }

        private static int ModeToNative(FisheyeMode mode)
        {
            return Checked((int)mode, 3, "Unsupported fisheye mode");
        }

        private static FisheyeMode ModeFromNative(int mode)
        {
            return (FisheyeMode)Checked(mode, 3, "Unsupported fisheye mode");
        }

        private static int MountTypeToNative(FisheyeMountType type)
        {
            return Checked((int)type, 1, "Unsupported fisheye MountType");
        }

        private static FisheyeMountType MountTypeFromNative(int type)
        {
            return (FisheyeMountType)Checked(type, 1, "Unsupported fisheye MountType");
        }

        private static int ProjectionToNative(FisheyeProjection projection)
        {
            return Checked((int)projection, 2, "Unsupported fisheye projection type");
        }

        private static FisheyeProjection ProjectionFromNative(int projection)
        {
            return (FisheyeProjection)Checked(projection, 2, "Unsupported fisheye projection type");
        }

        private static int Checked(int value, int largest, string failure)
        {
            if (value < 0 || value > largest)
            {
                throw new TarvoException(failure);
            }
            return value;
        }
    }
}
