using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using System.Windows;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    // A desktop host makes and disposes contexts for as long as it runs. Each life
    // here plays a live camera into a pane, then lets everything go in the order a
    // host does, stopping the loop at once after the last stream: what one life took
    // (threads, descriptors, memory) must come back, so the figures level off.
    [TestFixture]
    public class LifecycleTests
    {
        private const int Width = 160;
        private const int Height = 120;
        private const int WarmUpLives = 3;
        private const int MeasuredLives = 20;
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        [Test]
        public void ContextLivesThatPlayedLiveGiveBackTheirThreadsDescriptorsAndMemory()
        {
            using (var simulator = new SimulatorProcess(1))
            {
                for (var i = 0; i < WarmUpLives; ++i)
                {
                    PlayOneLife(simulator);
                }
                var threads = Threads();
                var descriptors = Descriptors();
                var memory = ResidentBytes();
                for (var i = 0; i < MeasuredLives; ++i)
                {
                    PlayOneLife(simulator);
                }
                // Contexts die with their last native holder, which may be a finalizer.
                for (var i = 0; i < 3; ++i)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                var end = DateTime.UtcNow + Deadline;
                while (DateTime.UtcNow < end && (Threads() > threads + 2 || Descriptors() > descriptors + 4))
                {
                    Thread.Sleep(50);
                }
                Assert.LessOrEqual(Threads(), threads + 2, "threads after " + MeasuredLives + " lives");
                Assert.LessOrEqual(Descriptors(), descriptors + 4, "descriptors after " + MeasuredLives + " lives");
                // A life that leaked its context left about 2 MB behind; the runtime's
                // own heap may grow by a fraction of that.
                Assert.Less(ResidentBytes() - memory, MeasuredLives * 1024L * 1024L, "resident memory after " + MeasuredLives + " lives");
            }
        }

        private static void PlayOneLife(SimulatorProcess simulator)
        {
            var running = new TarvoContext();
            var loop = new Thread(() => running.Run());
            loop.IsBackground = true;
            loop.Start();
            var group = new VideoPlaybackGroup(running);
            var surface = new D3dVideoSurface(running, Width, Height);
            Assert.IsTrue(surface.Initialize());
            var pane = (VideoPane)surface.CreatePane();
            pane.RequestedPosition = new Rect(0, 0, Width, Height);
            pane.Connect(simulator.Web, false, "camera-1", "main", null, 1);
            group.Add(pane.StreamController);
            group.SetIndexStreamController(pane.StreamController);
            group.StartLive();
            Assert.IsTrue(CloudSessionTests.PicturesArrive(surface), "the live camera reached the pane");
            group.Dispose();
            pane.Disconnect();
            pane.Dispose();
            surface.Dispose();
            running.Stop();
            Assert.IsTrue(loop.Join(Deadline), "the loop stopped");
            running.Dispose();
        }

        private static int Threads()
        {
            return Directory.GetDirectories("/proc/self/task").Length;
        }

        private static int Descriptors()
        {
            return Directory.GetFileSystemEntries("/proc/self/fd").Length;
        }

        private static long ResidentBytes()
        {
            var line = File.ReadAllLines("/proc/self/status").First(l => l.StartsWith("VmRSS:"));
            return long.Parse(line.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries)[1]) * 1024;
        }
    }
}
