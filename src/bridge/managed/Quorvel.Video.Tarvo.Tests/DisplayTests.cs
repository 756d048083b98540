using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.Linq;
using System.Windows;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class DisplayTests
    {
        private const int Width = 64;
        private const int Height = 48;
        // Odd, so that a bitmap's rows carry padding.
        private const int OddWidth = 33;
        private const int OddHeight = 17;

        private static readonly DateTime Stamp = new DateTime(2026, 3, 1, 12, 0, 0, DateTimeKind.Utc);

        private TarvoContext context;

        [SetUp]
        public void MakeContext()
        {
            context = new TarvoContext();
        }

        [TearDown]
        public void DisposeContext()
        {
            context.Dispose();
        }

        private static VideoPane FullPane(D3dVideoSurface surface)
        {
            var pane = (VideoPane)surface.CreatePane();
            pane.RequestedPosition = new Rect(0, 0, Width, Height);
            pane.FillMode = Quorvel.Video.Interfaces.FillMode.Fill;
            return pane;
        }

        [Test]
        public void PanesFramesReachTheRenderTarget()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            using (var pane = FullPane(surface))
            {
                Assert.IsTrue(surface.Initialize());
                var expected = Pictures.Show(context, pane, Width, Height, 1, Stamp);
                surface.Render();
                Assert.AreEqual(new Rect(0, 0, Width, Height), pane.Position);
                int width;
                int height;
                var pixels = Direct3dControls.Read(surface.Surface, out width, out height);
                long difference = 0;
                var largest = 0;
                for (var i = 0; i < pixels.Length; ++i)
                {
                    var channels = new[] { (int)(pixels[i] & 0xff), (int)((pixels[i] >> 8) & 0xff), (int)((pixels[i] >> 16) & 0xff) };
                    for (var c = 0; c < 3; ++c)
                    {
                        var d = Math.Abs(channels[c] - expected[i * 3 + c]);
                        difference += d;
                        largest = Math.Max(largest, d);
                    }
                }
                // The device's own YUV conversion rounds differently from the converter.
                Assert.Less((double)difference / (pixels.Length * 3), 3.0, "mean difference per channel");
                Assert.Less(largest, 24, "largest difference of one channel");
            }
        }

        [Test]
        public void StillImageIsTheConvertersPictureInABitmapThatOwnsItsPixels()
        {
            Bitmap image;
            byte[] expected;
            using (var surface = new D3dVideoSurface(context, Width, Height))
            using (var pane = FullPane(surface))
            {
                Assert.IsNull(pane.GetCurrentImage(), "no frame yet");
                Assert.IsTrue(surface.Initialize());
                expected = Pictures.Show(context, pane, OddWidth, OddHeight, 2, Stamp);
                surface.Render();
                image = pane.GetCurrentImage();
            }
            using (image)
            {
                Assert.AreEqual(PixelFormat.Format24bppRgb, image.PixelFormat);
                var bits = image.LockBits(new Rectangle(0, 0, OddWidth, OddHeight), ImageLockMode.ReadOnly, PixelFormat.Format24bppRgb);
                Assert.AreEqual(0, bits.Stride % 4, "rows padded to 4 bytes");
                image.UnlockBits(bits);
                // The pane and the surface are gone: the pixels are the bitmap's own.
                Pictures.AssertMatches(expected, image, OddWidth, OddHeight, "still image");
            }
        }

        [Test]
        public void DisconnectClearsWhatThePaneShows()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            using (var pane = FullPane(surface))
            {
                Assert.IsTrue(surface.Initialize());
                Pictures.Show(context, pane, Width, Height, 3, Stamp);
                surface.Render();
                Assert.IsNotNull(pane.GetCurrentImage());
                pane.Disconnect();
                Assert.IsNull(pane.GetCurrentImage());
            }
        }

        [Test]
        public void RemovedPaneNoLongerDrawsAndStaysUsable()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            using (var pane = FullPane(surface))
            {
                Assert.IsTrue(surface.Initialize());
                surface.RemovePane(pane);
                Pictures.Show(context, pane, Width, Height, 4, Stamp);
                surface.Render();
                int width;
                int height;
                var pixels = Direct3dControls.Read(surface.Surface, out width, out height);
                Assert.IsTrue(pixels.All(pixel => pixel == 0xff000000u), "the removed pane drew");
                pane.Enabled = false;
                Assert.IsFalse(pane.Enabled);
                Assert.AreEqual(new Rect(0, 0, Width, Height), pane.RequestedPosition);
            }
        }

        [Test]
        public void UserDisplayHandsEachNewFrameOnceAsABitmapOfItsOwn()
        {
            using (var display = new UserDisplay(context))
            {
                bool isNew;
                DateTime timestamp;
                Assert.IsNull(display.GetFrame(out isNew, out timestamp));
                Assert.IsFalse(isNew);

                var first = Pictures.Show(context, display, OddWidth, OddHeight, 5, Stamp);
                var firstFrame = display.GetFrame(out isNew, out timestamp);
                Assert.IsTrue(isNew);
                Assert.AreEqual(Stamp, timestamp);
                Assert.AreEqual(DateTimeKind.Utc, timestamp.Kind);
                Pictures.AssertMatches(first, firstFrame, OddWidth, OddHeight, "first frame");

                Assert.AreSame(firstFrame, display.GetFrame(out isNew, out timestamp));
                Assert.IsFalse(isNew);
                Assert.AreEqual(default(DateTime), timestamp);

                var second = Pictures.Show(context, display, OddWidth + 2, OddHeight, 6, Stamp.AddSeconds(1));
                var secondFrame = display.GetFrame(out isNew, out timestamp);
                Assert.IsTrue(isNew);
                Assert.AreNotSame(firstFrame, secondFrame);
                Pictures.AssertMatches(second, secondFrame, OddWidth + 2, OddHeight, "second frame");
                Pictures.AssertMatches(first, firstFrame, OddWidth, OddHeight, "the first bitmap after the second frame");
            }
        }

        [Test]
        public void StreamsPanesSurfacesAndContextsMayBeDisposedInAnyOrder()
        {
            var orders = new[] { new[] { 0, 1, 2, 3 }, new[] { 3, 2, 1, 0 }, new[] { 2, 0, 3, 1 }, new[] { 1, 3, 0, 2 } };
            foreach (var order in orders)
            {
                var owner = new TarvoContext();
                var surface = new D3dVideoSurface(owner, Width, Height);
                var pane = FullPane(surface);
                var display = new UserDisplay(owner);
                Assert.IsTrue(surface.Initialize());
                Pictures.Show(owner, pane, Width, Height, 7, Stamp);
                Pictures.Show(owner, display, Width, Height, 8, Stamp);
                surface.Render();
                var all = new IDisposable[] { owner, surface, pane, display };
                foreach (var index in order)
                {
                    all[index].Dispose();
                }
                foreach (var index in order)
                {
                    all[index].Dispose();
                }
            }
        }

        // The allocation callback runs inside a native call: a bitmap that cannot be
        // made must not throw through the native frames, only after them.
        [Test]
        public void ABitmapThatCannotBeMadeRefusesTheImageAndThrowsOnlyAfterTheNativeCall()
        {
            var image = new StillImage();
            int stride;
            IntPtr pixels = IntPtr.Zero;
            Assert.DoesNotThrow(() => pixels = image.Allocate(IntPtr.Zero, -1, 0, out stride));
            Assert.AreEqual(IntPtr.Zero, pixels, "the image is refused");
            Assert.Throws<ArgumentException>(() => image.Finish(false));
            Assert.IsNull(image.Finish(false), "the failure is thrown once");
        }
    }
}
