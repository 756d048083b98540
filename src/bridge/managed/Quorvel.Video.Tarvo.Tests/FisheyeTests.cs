using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.Runtime.InteropServices;
using System.Windows;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class FisheyeTests
    {
        private const int Side = 160;
        private static readonly DateTime Stamp = new DateTime(2026, 3, 1, 12, 0, 0, DateTimeKind.Utc);

        private TarvoContext context;
        private D3dVideoSurface surface;
        private VideoPane pane;

        [SetUp]
        public void MakePane()
        {
            context = new TarvoContext();
            surface = new D3dVideoSurface(context, Side, Side);
            pane = (VideoPane)surface.CreatePane();
            pane.RequestedPosition = new System.Windows.Rect(0, 0, Side, Side);
            Assert.IsTrue(surface.Initialize());
        }

        [TearDown]
        public void DisposeAll()
        {
            pane.Dispose();
            surface.Dispose();
            context.Dispose();
        }

        private IFisheyeControl FisheyeOn()
        {
            var control = pane.EnableFisheye();
            control.SetImageParams(new System.Windows.Size(Side, Side), new System.Windows.Point(Side / 2, Side / 2), 60, FisheyeProjection.Equidistant);
            Pictures.Show(context, pane, Side, Side, 9, Stamp);
            surface.Render();
            return control;
        }

        private static byte[] BytesOf(Bitmap image)
        {
            var bits = image.LockBits(new Rectangle(0, 0, image.Width, image.Height), ImageLockMode.ReadOnly, PixelFormat.Format24bppRgb);
            var bytes = new byte[bits.Stride * image.Height];
            Marshal.Copy(bits.Scan0, bytes, 0, bytes.Length);
            image.UnlockBits(bits);
            return bytes;
        }

        private byte[] Still()
        {
            using (var image = pane.GetCurrentImage())
            {
                Assert.IsNotNull(image);
                return BytesOf(image);
            }
        }

        [Test]
        public void ModesSwitchThroughTheHostInterfaceAndRender()
        {
            var control = FisheyeOn();
            Assert.AreSame(control, pane.EnableFisheye());
            foreach (var mode in new[] { FisheyeMode.Panorama, FisheyeMode.DoublePanorama, FisheyeMode.Ptz, FisheyeMode.Plain })
            {
                control.Mode = mode;
                surface.Render();
                Assert.AreEqual(mode, control.Mode);
            }
            control.Mode = FisheyeMode.Ptz;
            var unsupported = Assert.Throws<TarvoException>(() => control.Mode = (FisheyeMode)4);
            Assert.AreEqual("Unsupported fisheye mode", unsupported.Message);
            Assert.AreEqual(FisheyeMode.Ptz, control.Mode, "a refused mode changes nothing");
            var mount = Assert.Throws<TarvoException>(() => control.MountType = (FisheyeMountType)2);
            Assert.AreEqual("Unsupported fisheye MountType", mount.Message);

            pane.DisableFisheye();
            Assert.AreEqual(FisheyeMode.Plain, control.Mode, "disabling leaves the dewarper in plain mode");
            Assert.AreNotSame(control, pane.EnableFisheye());
        }

        [Test]
        public void ValuesCrossAsTheDewarperKeepsThem()
        {
            var control = pane.EnableFisheye();
            var fresh = control.GetImageParams();
            Assert.AreEqual(new object[] { new System.Windows.Size(0, 0), new System.Windows.Point(0, 0), 0.0, FisheyeProjection.Equidistant },
                            new object[] { fresh.Size, fresh.Center, fresh.FocalLength, fresh.Projection });
            control.SetImageParams(new System.Windows.Size(1919.9, 1080.5), new System.Windows.Point(959.7, 540.2), 600, FisheyeProjection.Equidistant);
            var set = control.GetImageParams();
            Assert.AreEqual(new object[] { new System.Windows.Size(1919, 1080), new System.Windows.Point(959, 540), 600.0 },
                            new object[] { set.Size, set.Center, set.FocalLength });
            var projection = Assert.Throws<TarvoException>(() => control.SetImageParams(set.Size, set.Center, 600, FisheyeProjection.Stereographic));
            Assert.AreEqual("Only equidistant projection is supported", projection.Message);
            control.SetPanTilt(10, 200);
            Assert.AreEqual(new[] { 10.0, 200.0 }, new[] { control.Pan, control.Tilt });
            control.Mode = FisheyeMode.Panorama;
            control.MountType = FisheyeMountType.Ceiling;
            var ceiling = Assert.Throws<TarvoException>(() => control.SetCeilingPanoramaParams(0, 170, 45, 45));
            Assert.AreEqual("Bad ceiling mount params", ceiling.Message);
            control.MountType = FisheyeMountType.Wall;
            control.SetWallPanoramaParams(0, 170, 45, 45);
        }

        [Test]
        public void DewarpedStillImageUsesThePanesPanoramaAndPtzParameters()
        {
            Pictures.Show(context, pane, Side, Side, 9, Stamp);
            surface.Render();
            var plain = Still();
            var control = FisheyeOn();
            Assert.AreEqual(plain, Still(), "plain mode leaves the still image undewarped");

            var cases = new[]
            {
                Tuple.Create<string, Action, Action>("ceiling panorama",
                    () => { control.MountType = FisheyeMountType.Ceiling; control.Mode = FisheyeMode.Panorama; control.SetCeilingPanoramaParams(0, 170, 10, 30); },
                    () => control.SetCeilingPanoramaParams(90, 120, 5, 60)),
                Tuple.Create<string, Action, Action>("wall panorama",
                    () => { control.MountType = FisheyeMountType.Wall; control.Mode = FisheyeMode.Panorama; control.SetWallPanoramaParams(0, 170, 45, 45); },
                    () => control.SetWallPanoramaParams(30, 100, 10, 20)),
                Tuple.Create<string, Action, Action>("PTZ view",
                    () => { control.MountType = FisheyeMountType.Ceiling; control.Mode = FisheyeMode.Ptz; control.SetPanTilt(30, 40); },
                    () => control.SetPanTilt(150, 60)),
            };
            foreach (var c in cases)
            {
                c.Item2();
                surface.Render();
                var first = Still();
                Assert.AreNotEqual(plain, first, c.Item1 + ": dewarped");
                c.Item3();
                surface.Render();
                var second = Still();
                Assert.AreNotEqual(first, second, c.Item1 + ": the still image follows the pane's parameters");
                c.Item2();
                Assert.AreEqual(first, Still(), c.Item1 + ": the same parameters give the same image");
            }
        }
    }
}
