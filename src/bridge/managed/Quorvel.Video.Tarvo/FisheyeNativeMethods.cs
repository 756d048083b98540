using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // A pane's fisheye control in the engine's C ABI (bridge/abi/tarvo_abi.h).
    internal static class FisheyeNativeMethods
    {
        private const string Library = "tarvo";

        [StructLayout(LayoutKind.Sequential)]
        internal struct State
        {
            public int mode;
            public int mountType;
            public double mountAngle;
            public double pan;
            public double tilt;
            public double fieldOfView;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ImageParams
        {
            public int width;
            public int height;
            public int centerX;
            public int centerY;
            public double focalLength;
            public int projection;
        }

        [DllImport(Library)] internal static extern int tarvo_pane_enable_fisheye(NativeCell pane, NativeCell control, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_get_state(NativeCell control, out State state, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_mode(NativeCell control, int mode, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_mount_type(NativeCell control, int type, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_mount_angle(NativeCell control, double degrees, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_pan_tilt(NativeCell control, double pan, double tilt, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_field_of_view(NativeCell control, double degrees, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_panorama(NativeCell control, int wall, int startAngle, int angularWidth, int first, int second, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_get_image_params(NativeCell control, out ImageParams parameters, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_fisheye_set_image_params(NativeCell control, ref ImageParams parameters, out IntPtr message);
    }
}
