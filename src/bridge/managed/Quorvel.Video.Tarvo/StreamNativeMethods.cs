using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // A video stream's connection to its stream controller, and a pane's view port,
    // in the engine's C ABI (bridge/abi/tarvo_abi.h).
    internal static class StreamNativeMethods
    {
        private const string Library = "tarvo";

        [DllImport(Library)] internal static extern int tarvo_video_stream_connect(NativeCell stream, NativeCell controller, IntPtr statusChanged, int audioEnabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_stream_set_audio_enabled(NativeCell stream, int enabled, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_stream_render_info(NativeCell stream, out NativeRenderInfo info, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_stream_controller_clear_status_handler(NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_stream_controller_switch_live_stream(NativeCell controller, byte[] url, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_stream_controller_status(NativeCell controller, out int status, out int error, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_get_view_port(NativeCell pane, out NativeViewPort viewPort, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_set_view_port(NativeCell pane, ref NativeViewPort viewPort, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_pane_get_video_position(NativeCell pane, out NativeRect position, out IntPtr message);
    }

    // What the stream's video render controller reports; all 0 while disconnected.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeRenderInfo
    {
        public int connected;
        public int codec;
        public ulong renderedTime;
        public int width;
        public int height;
        public double bitRate;
        public double frameRate;
    }
}
