using System;
using System.Threading;
using System.Windows;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // A host holds the engine's objects by its own interfaces only: everything it
    // does with a pane, from connecting to reading what plays, goes through them.
    [TestFixture]
    public class HostInterfaceTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);
        private const int Width = 160;
        private const int Height = 120;

        private static bool Playing(IVideoPane pane)
        {
            return pane.VideoStatus == MediaStatus.MediaPresent && pane.Resolution.HasValue && pane.RenderedTimestamp.HasValue;
        }

        [Test]
        public void APaneIsConnectedPlayedAndReadThroughTheHostsInterfacesAlone()
        {
            using (var simulator = new SimulatorProcess(1))
            using (var running = new RunningContext())
            {
                ITarvoContext context = running.Context;
                using (IVideoSurface surface = new D3dVideoSurface(context, Width, Height))
                using (IVideoPlaybackGroup group = new VideoPlaybackGroup(context))
                {
                    Assert.IsTrue(surface.Initialize());
                    IVideoPane pane = surface.CreatePane();
                    IVideoStream stream = pane;
                    try
                    {
                        pane.RequestedPosition = new Rect(0, 0, Width, Height);
                        Assert.IsNull(stream.StreamController);
                        Assert.AreEqual(0, pane.VideoCodecType);
                        Assert.IsNull(pane.RenderedTimestamp);
                        Assert.IsNull(pane.Resolution);
                        Assert.IsNull(pane.VideoStreamStats);
                        Assert.AreEqual(MediaStatus.Idle, pane.VideoStatus);
                        Assert.AreEqual(MediaErrorType.NoError, pane.VideoErrorType);
                        Assert.DoesNotThrow(() => stream.SwitchLiveStream(new Uri("rtsp://elsewhere/main")), "nothing to switch yet");
                        var corner = new Rect(0.5, 0.5, 0.5, 0.5);
                        pane.ViewPort = corner;
                        Assert.AreEqual(corner, pane.ViewPort);
                        pane.ClearViewPort();
                        Assert.AreNotEqual(corner, pane.ViewPort);

                        var changes = 0;
                        stream.VideoStatusChanged += (sender, args) => Interlocked.Increment(ref changes);
                        stream.Connect(simulator.Web, false, "camera-1", "main", null, 1);
                        IStreamController controller = stream.StreamController;
                        Assert.IsNotNull(controller);
                        var disconnected = 0;
                        controller.Disconnected += (sender, args) => disconnected++;
                        group.Add(controller);
                        group.StartLive();

                        var end = DateTime.UtcNow + Deadline;
                        while (DateTime.UtcNow < end && !Playing(pane))
                        {
                            surface.Render();
                            Thread.Sleep(20);
                        }
                        Assert.IsTrue(Playing(pane), "the pane did not play: " + pane.VideoStatus + ", " + pane.VideoErrorType);
                        Assert.AreEqual(MediaErrorType.NoError, pane.VideoErrorType);
                        Assert.AreNotEqual(0, pane.VideoCodecType);
                        Assert.Greater(pane.Resolution.Value.Width, 0);
                        Assert.IsNotNull(pane.VideoStreamStats);
                        Assert.Greater(pane.VideoPosition.Width, 0, "the picture has a place in the pane");
                        Assert.Greater(Volatile.Read(ref changes), 0, "the host heard of the status change");

                        stream.Disconnect();
                        Assert.IsNull(stream.StreamController);
                        Assert.AreEqual(1, disconnected);
                    }
                    finally
                    {
                        surface.RemovePane(pane);
                        pane.Dispose();
                    }
                }
            }
        }
    }
}
