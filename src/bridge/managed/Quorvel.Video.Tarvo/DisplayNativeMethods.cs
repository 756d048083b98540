using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // Video streams, panes and user displays in the engine's C ABI
    // (bridge/abi/tarvo_abi.h).
    internal static class DisplayNativeMethods
    {
        private const string Library = "tarvo";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr ImageAllocate(IntPtr user, int width, int height, out int stride);

        [DllImport(Library)] internal static extern int tarvo_video_stream_create(NativeCell context, NativeCell display, NativeCell stream, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_stream_disconnect(NativeCell stream, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_stream_set_max_render_delay(NativeCell stream, long delay, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_pane_get_enabled(NativeCell pane, out int enabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_set_enabled(NativeCell pane, int enabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_get_fill_mode(NativeCell pane, out int mode, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_set_fill_mode(NativeCell pane, int mode, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_get_position(NativeCell pane, int requested, out NativeRect position, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_set_requested_position(NativeCell pane, ref NativeRect position, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_clear_view_port(NativeCell pane, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_current_image(NativeCell context, NativeCell pane, NativeCell fisheye, ImageAllocate allocate, IntPtr user, out int given, out IntPtr message);

        [DllImport(Library)] internal static extern int tarvo_user_display_create(NativeCell display, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_user_display_get_frame(NativeCell display, ImageAllocate allocate, IntPtr user, out int given, out ulong timestamp, out IntPtr message);

    }
}
