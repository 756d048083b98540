using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The host's Direct3D surface in the engine's C ABI (bridge/abi/tarvo_abi.h).
    internal static class SurfaceNativeMethods
    {
        private const string Library = "tarvo";

        [DllImport(Library)] internal static extern int tarvo_video_surface_new(NativeCell context, int width, int height, int adapter, int textureFilter, int maxAnisotropy, out IntPtr surface, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_video_surface_delete(IntPtr surface);
        [DllImport(Library)] internal static extern int tarvo_video_surface_create_pane(VideoSurfacePtr surface, NativeCell pane, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_remove_pane(VideoSurfacePtr surface, NativeCell pane, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_initialize(VideoSurfacePtr surface, out int initialized, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_render(VideoSurfacePtr surface, ulong time, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_resize(VideoSurfacePtr surface, int width, int height, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_reset(VideoSurfacePtr surface, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_video_surface_render_target(VideoSurfacePtr surface, out IntPtr target, out IntPtr message);

    }

    internal sealed class VideoSurfacePtr : ScopedNativePtr
    {
        internal VideoSurfacePtr(IntPtr native) : base(native)
        {
        }

        protected override void DeleteNative(IntPtr native)
        {
            SurfaceNativeMethods.tarvo_video_surface_delete(native);
        }
    }
}
