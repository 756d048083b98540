using System;

namespace Quorvel.Video.Tarvo.Tests
{
    // The software Direct3D's test controls: failures on demand and the pixels of a
    // render target.
    internal static class Direct3dControls
    {
        internal const int CreateDevice = 0;
        internal const int Present = 8;
        internal const uint DeviceLost = 0x88760868u;
        internal const uint NotAvailable = 0x8876086Au;

        internal static void Fail(int call, uint result, int times = 1)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_direct3d(call, result, times, out message), message);
        }

        internal static void ClearAll()
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_fail_direct3d(0, 0, 0, out message), message);
        }

        // The render target's pixels as 0xAARRGGBB, row after row.
        internal static uint[] Read(IntPtr target, out int width, out int height)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_read_render_target(target, out width, out height, null, 0, out message), message);
            var pixels = new uint[width * height];
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_read_render_target(target, out width, out height, pixels, pixels.Length, out message), message);
            return pixels;
        }
    }
}
