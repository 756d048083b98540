using System;
using System.Linq;
using System.Runtime.InteropServices;
using System.Windows;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class SurfaceTests
    {
        private const int Width = 160;
        private const int Height = 120;
        private const uint OpaqueBlack = 0xff000000u;

        private TarvoContext context;

        [SetUp]
        public void MakeContext()
        {
            context = new TarvoContext();
        }

        [TearDown]
        public void ClearFailures()
        {
            NativeFailure.ClearAll();
            Direct3dControls.ClearAll();
            context.Dispose();
        }

        [Test]
        public void InitializeSaysWhetherTheDeviceWasMade()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            {
                Direct3dControls.Fail(Direct3dControls.CreateDevice, Direct3dControls.NotAvailable);
                Assert.IsFalse(surface.Initialize());
                Assert.AreEqual(IntPtr.Zero, surface.Surface);
                Assert.IsTrue(surface.Initialize());
                Assert.AreNotEqual(IntPtr.Zero, surface.Surface);
            }
        }

        [Test]
        public void RenderTargetReadsBackAsRenderedAtTheSurfaceSize()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            {
                Assert.IsTrue(surface.Initialize());
                surface.Render(DateTime.UtcNow);
                surface.Render();
                int width;
                int height;
                var pixels = Direct3dControls.Read(surface.Surface, out width, out height);
                Assert.AreEqual(new[] { Width, Height }, new[] { width, height });
                Assert.IsTrue(pixels.All(pixel => pixel == OpaqueBlack), "an empty surface clears to black");
            }
        }

        [Test]
        public void SurfaceAfterDeviceLossAndSizeChangeIsTheNewTargetAndTheOldOneStaysLive()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            {
                Assert.IsTrue(surface.Initialize());
                surface.Render();
                var first = surface.Surface;

                Direct3dControls.Fail(Direct3dControls.Present, Direct3dControls.DeviceLost);
                surface.Render();
                surface.Render();
                int width;
                int height;
                Direct3dControls.Read(first, out width, out height);
                Assert.AreEqual(new[] { Width, Height }, new[] { width, height }, "the address the host holds is not freed");
                var second = surface.Surface;
                Assert.AreNotEqual(IntPtr.Zero, second);
                Assert.AreNotEqual(first, second, "the lost device's target is not handed out again");

                surface.Resize(new Size(200.9, 100.2));
                surface.Render();
                var third = surface.Surface;
                Assert.AreNotEqual(second, third);
                var pixels = Direct3dControls.Read(third, out width, out height);
                Assert.AreEqual(new[] { 200, 100 }, new[] { width, height });
                Assert.AreEqual(200 * 100, pixels.Length);
            }
        }

        [Test]
        public void DeviceFailuresAreTranslatedOnlyWhereTheHostIsPromisedTarvoException()
        {
            using (var surface = new D3dVideoSurface(context, Width, Height))
            {
                var members = new[]
                {
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_new", typeof(TarvoException), () => new D3dVideoSurface(context, Width, Height)),
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_initialize", typeof(TarvoException), () => surface.Initialize()),
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_render", typeof(TarvoException), () => surface.Render()),
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_resize", typeof(SEHException), () => surface.Resize(new Size(1, 1))),
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_reset", typeof(SEHException), () => surface.Reset()),
                    Tuple.Create<string, Type, TestDelegate>("tarvo_video_surface_render_target", typeof(SEHException), () => { var unused = surface.Surface; }),
                };
                foreach (var member in members)
                {
                    NativeFailure.Inject(member.Item1, "failure in " + member.Item1);
                    var thrown = Assert.Throws(member.Item2, member.Item3, member.Item1);
                    Assert.AreEqual("failure in " + member.Item1, thrown.Message);
                }
                Assert.IsTrue(surface.Initialize(), "the failed calls left the surface usable");
            }
        }

        [Test]
        public void SurfaceHasItsOwnHiddenWindowUntilDisposed()
        {
            int before;
            int registrations;
            NativeFailure.DummyWindows(out before, out registrations);
            var surface = new D3dVideoSurface(context, Width, Height);
            int during;
            NativeFailure.DummyWindows(out during, out registrations);
            surface.Dispose();
            surface.Dispose();
            int after;
            NativeFailure.DummyWindows(out after, out registrations);
            Assert.AreEqual(new[] { before + 1, before }, new[] { during, after });
        }

        [Test]
        public void SurfaceOutlivesItsContextHolder()
        {
            var surface = new D3dVideoSurface(context, Width, Height);
            context.Dispose();
            Assert.IsTrue(surface.Initialize());
            surface.Render();
            Assert.AreNotEqual(IntPtr.Zero, surface.Surface);
            surface.Dispose();
        }
    }
}
