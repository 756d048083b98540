using System;
using System.Collections.Generic;
using System.Drawing;
using System.Linq;
using System.Threading;
using System.Windows;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // Video streams connected to a simulated camera's stream controller and started
    // live the way a playback group starts them.
    [TestFixture]
    public class StreamConnectTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);
        private const int Width = 160;
        private const int Height = 120;
        private const uint OpaqueBlack = 0xff000000u;

        [TearDown]
        public void ClearFailures()
        {
            NativeFailure.ClearAll();
            Direct3dControls.ClearAll();
        }

        private static void ConnectLive(TarvoContext context, VideoStream stream, SimulatorProcess simulator)
        {
            stream.Connect(simulator.Web, false, "camera-1", "main", null, 1);
            using (context.LockReactor())
            using (var native = stream.StreamController.getNative())
            {
                IntPtr message;
                NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_stream_controller_start_live(native.Cell, out message), message);
            }
        }

        // Renders and reads back until `accept` takes the pixels or the deadline passes.
        private static uint[] RenderUntil(D3dVideoSurface surface, Func<uint[], bool> accept)
        {
            var end = DateTime.UtcNow + Deadline;
            uint[] pixels = null;
            while (DateTime.UtcNow < end)
            {
                surface.Render(DateTime.UtcNow);
                int width;
                int height;
                pixels = Direct3dControls.Read(surface.Surface, out width, out height);
                if (accept(pixels))
                {
                    return pixels;
                }
                Thread.Sleep(20);
            }
            return pixels;
        }

        private static bool ShowsVideo(uint[] pixels)
        {
            return pixels.Count(pixel => pixel != OpaqueBlack) > pixels.Length / 4;
        }

        private static VideoPane FullPane(D3dVideoSurface surface)
        {
            var pane = (VideoPane)surface.CreatePane();
            pane.RequestedPosition = new Rect(0, 0, Width, Height);
            return pane;
        }

        [Test]
        public void PaneStreamReachesTheRenderTargetWithStatusEventsOnTheReactorThread()
        {
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                Assert.IsTrue(surface.Initialize());
                var pane = FullPane(surface);
                var eventThreads = new List<int>();
                pane.VideoStatusChanged += (sender, args) =>
                {
                    Assert.AreSame(pane, sender);
                    lock (eventThreads)
                    {
                        eventThreads.Add(Thread.CurrentThread.ManagedThreadId);
                    }
                };
                Assert.AreEqual(0, pane.VideoCodecType);
                Assert.IsNull(pane.Resolution);
                Assert.IsNull(pane.VideoStreamStats);
                ConnectLive(running.Context, pane, simulator);

                var first = RenderUntil(surface, ShowsVideo);
                Assert.IsTrue(ShowsVideo(first), "the camera's pictures reach the render target");
                var later = RenderUntil(surface, pixels => ShowsVideo(pixels) && !pixels.SequenceEqual(first));
                Assert.IsFalse(later.SequenceEqual(first), "later pictures replace the first");
                Assert.AreNotEqual(0, pane.VideoCodecType);
                Assert.IsNotNull(pane.Resolution);
                Assert.IsNotNull(pane.RenderedTimestamp);
                Assert.IsNotNull(pane.VideoStreamStats);
                Assert.AreNotEqual(new Rect(0, 0, 0, 0), pane.VideoPosition);
                lock (eventThreads)
                {
                    Assert.IsNotEmpty(eventThreads, "the status changed as the stream started");
                    // The start itself changes the status on the thread that starts the
                    // stream under the reactor lock; every later change comes from the
                    // reactor thread.
                    var starter = Thread.CurrentThread.ManagedThreadId;
                    CollectionAssert.IsSubsetOf(eventThreads.Distinct(), new[] { running.LoopThreadId, starter });
                }

                var disconnected = 0;
                pane.StreamController.Disconnected += (sender, args) => disconnected++;
                pane.Disconnect();
                Assert.AreEqual(1, disconnected);
                Assert.IsNull(pane.StreamController);
                Assert.AreEqual(0, pane.VideoCodecType);
                pane.Dispose();
            }
        }

        [Test]
        public void ViewPortSetOnAPaneReadsBack()
        {
            using (var context = new TarvoContext())
            using (var surface = new D3dVideoSurface(context, Width, Height))
            {
                var pane = FullPane(surface);
                pane.ViewPort = new Rect(0.25, 0.25, 0.5, 0.5);
                Assert.AreEqual(new Rect(0.25, 0.25, 0.5, 0.5), pane.ViewPort);
                pane.ClearViewPort();
                Assert.AreEqual(new Rect(0, 0, 1, 1), pane.ViewPort);
                pane.Dispose();
            }
        }

        [Test]
        public void UserDisplayPolledForBitmapsOfTheLiveStream()
        {
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            using (var display = new UserDisplay(running.Context))
            {
                ConnectLive(running.Context, display, simulator);
                var end = DateTime.UtcNow + Deadline;
                var stamps = new List<DateTime>();
                while (DateTime.UtcNow < end && stamps.Count < 2)
                {
                    bool isNew;
                    DateTime timestamp;
                    var bitmap = display.GetFrame(out isNew, out timestamp);
                    if (isNew)
                    {
                        Assert.IsNotNull(bitmap);
                        Assert.Greater(bitmap.Width, 0);
                        stamps.Add(timestamp);
                    }
                    Thread.Sleep(20);
                }
                Assert.AreEqual(2, stamps.Count, "two new frames arrive");
                Assert.Greater(stamps[1], stamps[0]);
            }
        }

        // Each order in which a host lets go of a playing pane, its controller and
        // the surface; none may crash or leave a handler calling a released stream.
        [Test]
        public void DisconnectAndDisposeInAnyOrderWhilePlaying()
        {
            var orders = new Dictionary<string, Action<D3dVideoSurface, VideoPane, IStreamController>>
            {
                { "disconnect, dispose", (s, p, c) => { p.Disconnect(); p.Dispose(); } },
                { "dispose while connected, then the controller", (s, p, c) => { p.Dispose(); c.Dispose(); } },
                { "controller first, then disconnect", (s, p, c) => { c.Dispose(); p.Disconnect(); p.Dispose(); } },
                { "remove the pane while connected", (s, p, c) => { s.RemovePane(p); c.Dispose(); } },
                { "surface first", (s, p, c) => { s.Dispose(); p.Dispose(); c.Dispose(); } },
            };
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            {
                foreach (var order in orders)
                {
                    var surface = new D3dVideoSurface(running.Context, Width, Height);
                    Assert.IsTrue(surface.Initialize());
                    var pane = FullPane(surface);
                    ConnectLive(running.Context, pane, simulator);
                    Assert.IsTrue(ShowsVideo(RenderUntil(surface, ShowsVideo)), order.Key);
                    order.Value(surface, pane, pane.StreamController);
                    surface.Dispose();
                }
            }
        }

        // A host that keeps a pane's controller and forgets the pane: the pane's
        // finalizer must take its status handler back from the controller before the
        // handler's native adapter can go, or the controller's next status change
        // (the camera going away) calls freed memory.
        [Test]
        public void AControllerKeptAfterItsPaneWasFinalizedChangesStatusSafely()
        {
            var simulator = new SimulatorProcess(1);
            using (var running = new RunningContext())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                Assert.IsTrue(surface.Initialize());
                var controller = AbandonPlayingPane(running.Context, surface, simulator);
                for (var i = 0; i < 3; ++i)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                simulator.Dispose();
                var end = DateTime.UtcNow + Deadline;
                int status = 0;
                while (DateTime.UtcNow < end && status != 4)
                {
                    using (running.Context.LockReactor())
                    using (var native = controller.getNative())
                    {
                        int error;
                        IntPtr message;
                        NativeCall.Untranslated(StreamNativeMethods.tarvo_stream_controller_status(native.Cell, out status, out error, out message), message);
                    }
                    Thread.Sleep(20);
                }
                Assert.AreEqual(4, status, "the controller saw its camera go");
                controller.Dispose();
            }
        }

        // The pane becomes garbage when this returns; only its controller is kept.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static RyxStreamController AbandonPlayingPane(TarvoContext context, D3dVideoSurface surface, SimulatorProcess simulator)
        {
            var pane = FullPane(surface);
            ConnectLive(context, pane, simulator);
            Assert.IsTrue(ShowsVideo(RenderUntil(surface, ShowsVideo)));
            surface.RemovePane(pane);
            return pane.StreamController;
        }

        [Test]
        public void AudioEnabledFromAHostThreadWhileAudioPlays()
        {
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            using (var surface = new D3dVideoSurface(running.Context, Width, Height))
            {
                Assert.IsTrue(surface.Initialize());
                var pane = FullPane(surface);
                pane.AudioEnabled = true;
                ConnectLive(running.Context, pane, simulator);
                Assert.IsTrue(ShowsVideo(RenderUntil(surface, ShowsVideo)));
                Exception failure = null;
                var host = new Thread(() =>
                {
                    try
                    {
                        for (var toggle = 0; toggle < 50; toggle++)
                        {
                            pane.AudioEnabled = toggle % 2 == 1;
                        }
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                });
                host.Start();
                Assert.IsTrue(host.Join(Deadline));
                Assert.IsNull(failure);
                Assert.IsTrue(pane.AudioEnabled);
                var before = RenderUntil(surface, ShowsVideo);
                Assert.IsFalse(RenderUntil(surface, pixels => !pixels.SequenceEqual(before)).SequenceEqual(before), "the stream plays on");
                pane.Dispose();
            }
        }
    }
}
