using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.Runtime.InteropServices;

namespace Quorvel.Tools.DemoHost
{
    // The pixels of the surface's render target as a bitmap, for the demo's own check
    // of what it drew. A Windows host hands the target to its compositor; here the
    // software Direct3D reads it back through the testing library's read-back call,
    // which the build tree's library map puts in the same engine as the API.
    internal static class RenderTargetImage
    {
        private const string Library = "tarvo_testing";

        [DllImport(Library)]
        private static extern int tarvo_testing_read_render_target(IntPtr target, out int width, out int height, int[] pixels, int capacity, out IntPtr message);

        [DllImport(Library)]
        private static extern void tarvo_message_free(IntPtr message);

        // A 32-bit bitmap of the target's pixels; throws InvalidOperationException
        // when the target cannot be read.
        internal static Bitmap Read(IntPtr target)
        {
            if (target == IntPtr.Zero)
            {
                throw new InvalidOperationException("the surface has no render target");
            }
            int width;
            int height;
            Check(tarvo_testing_read_render_target(target, out width, out height, null, 0, out var message), message);
            var pixels = new int[width * height];
            Check(tarvo_testing_read_render_target(target, out width, out height, pixels, pixels.Length, out message), message);
            var bitmap = new Bitmap(width, height, PixelFormat.Format32bppArgb);
            var bits = bitmap.LockBits(new Rectangle(0, 0, width, height), ImageLockMode.WriteOnly, PixelFormat.Format32bppArgb);
            try
            {
                // 0xAARRGGBB words are the B, G, R, A bytes of a 32-bit bitmap's rows.
                for (var row = 0; row < height; row++)
                {
                    Marshal.Copy(pixels, row * width, bits.Scan0 + row * bits.Stride, width);
                }
            }
            finally
            {
                bitmap.UnlockBits(bits);
            }
            return bitmap;
        }

        private static void Check(int status, IntPtr message)
        {
            if (status == 0)
            {
                return;
            }
            var text = "render target read failed with status " + status;
            if (message != IntPtr.Zero)
            {
                text += ": " + Marshal.PtrToStringAnsi(message);
                tarvo_message_free(message);
            }
            throw new InvalidOperationException(text);
        }
    }
}
