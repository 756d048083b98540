using System;
using System.Drawing;
using System.Drawing.Imaging;

namespace Quorvel.Video.Tarvo
{
    // One still image the engine writes during a native call: a bitmap of its own,
    // 24-bit with the rows System.Drawing lays out (B, G, R in memory, each row padded
    // to a multiple of 4 bytes), whose bits stay locked only while the engine writes.
    internal sealed class StillImage
    {
        private Bitmap bitmap;
        private BitmapData bits;
        private Exception failure;

        // Hand to the native call; it runs during that call, on its thread. It is
        // called from native code, so nothing may be thrown out of it: a bitmap that
        // cannot be made refuses the image (zero), and Finish throws the failure once
        // the native call has returned.
        internal IntPtr Allocate(IntPtr user, int width, int height, out int stride)
        {
            stride = 0;
            try
            {
                bitmap = new Bitmap(width, height, PixelFormat.Format24bppRgb);
                bits = bitmap.LockBits(new Rectangle(0, 0, width, height), ImageLockMode.WriteOnly, PixelFormat.Format24bppRgb);
                stride = bits.Stride;
                return bits.Scan0;
            }
            catch (Exception error)
            {
                failure = error;
                if (bitmap != null)
                {
                    bitmap.Dispose();
                    bitmap = null;
                }
                bits = null;
                return IntPtr.Zero;
            }
        }

        // After the native call: the written bitmap when `given`, else null. A failed
        // call (`given` false) drops a bitmap made for it. A bitmap that could not be
        // made throws here, on the host's side of the call.
        internal Bitmap Finish(bool given)
        {
            if (failure != null)
            {
                var error = failure;
                failure = null;
                throw error;
            }
            if (bitmap == null)
            {
                return null;
            }
            bitmap.UnlockBits(bits);
            bits = null;
            var result = bitmap;
            bitmap = null;
            if (!given)
            {
                result.Dispose();
                return null;
            }
            return result;
        }
    }
}
