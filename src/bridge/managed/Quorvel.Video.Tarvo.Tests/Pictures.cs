using System;
using System.Drawing;
using NUnit.Framework;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo.Tests
{
    // Decoded pictures handed to a stream's renderer as a render controller would,
    // with the frame converter's B, G, R form of each for comparison.
    internal static class Pictures
    {
        internal static byte[] Show(TarvoContext context, VideoStream stream, int width, int height, int seed, DateTime time)
        {
            var converted = new byte[width * height * 3];
            using (var nativeContext = context.getNativeContext())
            {
                IntPtr message;
                var status = TestingNativeMethods.tarvo_testing_video_stream_show_picture(
                    nativeContext.Cell, stream.NativeStreamCell, width, height, seed,
                    Conversions.toNative(time), converted, (ulong)converted.Length, out message);
                NativeCall.Untranslated(status, message);
            }
            return converted;
        }

        // Every pixel of the bitmap is the converter's, read through System.Drawing.
        internal static void AssertMatches(byte[] expected, Bitmap bitmap, int width, int height, string what)
        {
            Assert.AreEqual(new[] { width, height }, new[] { bitmap.Width, bitmap.Height }, what);
            for (var y = 0; y < height; ++y)
            {
                for (var x = 0; x < width; ++x)
                {
                    var at = (y * width + x) * 3;
                    var pixel = bitmap.GetPixel(x, y);
                    if (pixel.B != expected[at] || pixel.G != expected[at + 1] || pixel.R != expected[at + 2])
                    {
                        Assert.Fail("{0}: pixel ({1}, {2}) is {3}, the converter made B{4} G{5} R{6}",
                                    what, x, y, pixel, expected[at], expected[at + 1], expected[at + 2]);
                    }
                }
            }
        }
    }
}
