using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using System.Windows;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // A host tearing down while eight simulated cameras play: panes, a user display,
    // a playback group and its controllers, the surface and the context are disposed
    // in a seeded random order from two threads, while a render thread keeps drawing,
    // the finalizer releases objects the host forgot, and GC.Collect with
    // WaitForPendingFinalizers runs in between. No order may hang; a round that does
    // not end within its watchdog fails with its seed.
    [TestFixture]
    public class TeardownTests
    {
        private static readonly TimeSpan Watchdog = TimeSpan.FromSeconds(20);
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(15);
        private const int Panes = 4;

        [Test]
        public void AnyOrderOfDisposalsAndFinalizersEnds([Range(1, 20)] int seed)
        {
            using (var simulator = new SimulatorProcess(8, "live"))
            {
                Exception failure = null;
                var teardown = new Round(seed, simulator);
                var round = new Thread(() =>
                {
                    try
                    {
                        teardown.Run();
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                });
                round.IsBackground = true;
                round.Start();
                Assert.IsTrue(round.Join(Watchdog), "round " + seed + " hung in its teardown; the loop ended with " + teardown.LoopFailure);
                if (failure != null)
                {
                    throw new Exception("round " + seed + " failed", failure);
                }
            }
        }

        private static readonly object CollectGuard = new object();

        private sealed class Round
        {
            private readonly Random random;
            private readonly SimulatorProcess simulator;
            private readonly TarvoContext context = new TarvoContext();
            private readonly Thread loop;
            private readonly D3dVideoSurface surface;
            private readonly List<VideoPane> panes = new List<VideoPane>();
            private volatile bool surfaceGone;
            private volatile Exception loopFailure;
            private volatile Exception renderFailure;

            internal Round(int seed, SimulatorProcess simulator)
            {
                random = new Random(seed);
                this.simulator = simulator;
                loop = new Thread(() =>
                {
                    try
                    {
                        context.Run();
                    }
                    catch (Exception e)
                    {
                        loopFailure = e;
                    }
                });
                loop.IsBackground = true;
                loop.Start();
                surface = new D3dVideoSurface(context, PaneWall.PaneWidth * Panes, PaneWall.PaneHeight);
                Assert.IsTrue(surface.Initialize());
            }

            internal Exception LoopFailure
            {
                get { return loopFailure; }
            }

            internal void Run()
            {
                for (var camera = 1; camera <= Panes; camera++)
                {
                    var pane = (VideoPane)surface.CreatePane();
                    pane.RequestedPosition = new Rect(PaneWall.PaneWidth * (camera - 1), 0, PaneWall.PaneWidth, PaneWall.PaneHeight);
                    pane.Connect(simulator.Web, false, "camera-" + camera, "main", null, (uint)camera);
                    panes.Add(pane);
                }
                var display = new UserDisplay(context);
                display.Connect(simulator.Web, false, "camera-5", "main", null, 5);
                var group = new VideoPlaybackGroup(context);
                var controllers = new[] { Camera(6), Camera(7) };
                foreach (var controller in panes.Select(pane => pane.StreamController).Concat(controllers))
                {
                    group.Add(controller);
                }
                group.Add(display.StreamController);
                group.StartLive();
                AbandonPlayingPane();

                var render = new Thread(RenderUntilGone);
                render.IsBackground = true;
                render.Start();
                WaitUntilPanesShowVideo();

                var steps = new List<Tuple<string, Action>>();
                for (var index = 0; index < panes.Count; index++)
                {
                    steps.Add(Tuple.Create<string, Action>("pane " + (index + 1), panes[index].Dispose));
                }
                steps.Add(Tuple.Create<string, Action>("user display", display.Dispose));
                steps.Add(Tuple.Create<string, Action>("group", group.Dispose));
                for (var index = 0; index < controllers.Length; index++)
                {
                    steps.Add(Tuple.Create<string, Action>("controller " + (index + 6), controllers[index].Dispose));
                }
                steps.Add(Tuple.Create<string, Action>("surface", () =>
                {
                    surfaceGone = true;
                    surface.Dispose();
                }));
                steps.Add(Tuple.Create<string, Action>("context", () =>
                {
                    context.Stop();
                    context.Dispose();
                }));
                steps.Add(Tuple.Create<string, Action>("collection", Collect));
                steps.Add(Tuple.Create<string, Action>("collection", Collect));
                var shuffled = steps.OrderBy(step => random.Next()).ToList();
                var first = new Steps(shuffled.Where((step, index) => index % 2 == 0), new Random(random.Next()));
                var second = new Steps(shuffled.Where((step, index) => index % 2 == 1), new Random(random.Next()));
                var other = new Thread(second.Run);
                other.IsBackground = true;
                other.Start();
                first.Run();
                Assert.IsTrue(other.Join(Deadline), "the second teardown thread did not end: it was at " + second.Current);
                Assert.IsTrue(render.Join(Deadline), "the render thread did not end");
                Assert.IsNull(renderFailure, "the render thread failed");
                Assert.IsTrue(loop.Join(Deadline), "the context's loop did not stop");
                Assert.IsNull(loopFailure, "the context's loop failed");
                Collect();
            }

            private RyxStreamController Camera(int number)
            {
                return new RyxStreamController(context, simulator.Web, false, "camera-" + number, "main", null, (uint)number);
            }

            // Not inlined, so that no reference to the pane stays on the stack.
            [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
            private void AbandonPlayingPane()
            {
                var pane = (VideoPane)surface.CreatePane();
                pane.Connect(simulator.Web, false, "camera-8", "main", null, 8);
                var group = new VideoPlaybackGroup(context);
                group.Add(pane.StreamController);
                group.StartLive();
            }

            private void WaitUntilPanesShowVideo()
            {
                var until = DateTime.UtcNow + Deadline;
                while (!panes.All(pane => pane.RenderedTimestamp.HasValue))
                {
                    Assert.IsTrue(DateTime.UtcNow < until, "the panes showed no video");
                    Thread.Sleep(10);
                }
            }

            // As a host's render thread: draws until the surface goes; a render that
            // meets the surface being disposed is the end of it.
            private void RenderUntilGone()
            {
                while (!surfaceGone)
                {
                    try
                    {
                        surface.Render();
                    }
                    catch (Exception) when (surfaceGone)
                    {
                        return;
                    }
                    catch (Exception e)
                    {
                        renderFailure = e;
                        return;
                    }
                }
            }

            // One teardown thread's share of the steps, run in order with a seeded
            // pause before each; Current names the step under way.
            private sealed class Steps
            {
                private readonly List<Tuple<string, Action>> steps;
                private readonly Random pauses;

                internal Steps(IEnumerable<Tuple<string, Action>> steps, Random pauses)
                {
                    this.steps = steps.ToList();
                    this.pauses = pauses;
                    Current = "its start";
                }

                internal volatile string Current;

                internal void Run()
                {
                    foreach (var step in steps)
                    {
                        Thread.SpinWait(pauses.Next(200000));
                        Current = step.Item1;
                        step.Item2();
                    }
                    Current = "its end";
                }
            }

            // One thread at a time: Mono's WaitForPendingFinalizers can miss its
            // wake-up when two threads wait at once, and then waits for the next
            // collection (seen as a stall with the finalizer thread idle).
            private static void Collect()
            {
                lock (CollectGuard)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
            }
        }
    }
}
