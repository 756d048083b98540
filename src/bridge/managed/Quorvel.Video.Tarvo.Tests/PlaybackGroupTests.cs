using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.Serialization.Json;
using System.Threading;
using System.Xml;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    // Playback groups of simulated cameras at the simulator program's web side. The
    // groups have no panes: what they do shows in their state, their completions and
    // the diagnostics file, not in pixels.
    [TestFixture]
    public class PlaybackGroupTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(20);
        // The simulator's recordings begin here and last four seconds.
        private static readonly DateTime RecordingBegin = new DateTime(2023, 11, 14, 22, 13, 20, DateTimeKind.Utc);

        // What a group reported, in order, each collected on the reactor thread.
        private sealed class GroupRecord
        {
            private readonly object guard = new object();
            private readonly List<PlaybackState> states = new List<PlaybackState>();
            private readonly List<Tuple<string, bool>> completions = new List<Tuple<string, bool>>();

            internal GroupRecord(VideoPlaybackGroup group)
            {
                group.PlaybackStateChanged += (sender, args) => Add(states, ((VideoPlaybackGroup)sender).State);
            }

            internal Action<bool> Completion(string name)
            {
                return success => Add(completions, Tuple.Create(name, success));
            }

            // The states since the last call, repeats of one state taken once.
            internal List<PlaybackState> TakeStates()
            {
                lock (guard)
                {
                    var changes = new List<PlaybackState>();
                    foreach (var state in states)
                    {
                        if (changes.Count == 0 || changes[changes.Count - 1] != state)
                        {
                            changes.Add(state);
                        }
                    }
                    states.Clear();
                    return changes;
                }
            }

            internal List<Tuple<string, bool>> Completions()
            {
                lock (guard)
                {
                    return new List<Tuple<string, bool>>(completions);
                }
            }

            internal void WaitForCompletion(string name)
            {
                var until = DateTime.UtcNow + Deadline;
                lock (guard)
                {
                    while (!completions.Any(c => c.Item1 == name))
                    {
                        var left = until - DateTime.UtcNow;
                        Assert.IsTrue(left > TimeSpan.Zero, name + " did not complete");
                        Monitor.Wait(guard, left);
                    }
                }
            }

            internal void WaitForState(PlaybackState state)
            {
                var until = DateTime.UtcNow + Deadline;
                lock (guard)
                {
                    while (!states.Contains(state))
                    {
                        var left = until - DateTime.UtcNow;
                        Assert.IsTrue(left > TimeSpan.Zero, "the group did not reach " + state);
                        Monitor.Wait(guard, left);
                    }
                }
            }

            private void Add<T>(List<T> list, T item)
            {
                lock (guard)
                {
                    list.Add(item);
                    Monitor.PulseAll(guard);
                }
            }
        }

        private static RyxStreamController Camera(RunningContext running, SimulatorProcess simulator, int number)
        {
            return new RyxStreamController(running.Context, simulator.Web, false, "camera-" + number, "main", null, (uint)number);
        }

        [Test]
        public void TwoLiveStreamsPauseAndResetWithTheirStates()
        {
            using (var simulator = new SimulatorProcess(2, "live"))
            using (var running = new RunningContext())
            using (var first = Camera(running, simulator, 1))
            using (var second = Camera(running, simulator, 2))
            using (var group = new VideoPlaybackGroup(running.Context))
            {
                group.Add(first);
                group.Add(second);
                group.SetIndexStreamController(first);
                Assert.AreEqual(PlaybackState.NotStarted, group.State);
                Assert.IsFalse(group.Started);

                group.StartLive();
                Assert.IsTrue(group.IsLive);
                Assert.IsTrue(group.Started);

                group.Paused = true;
                Assert.IsTrue(group.Paused);
                group.SetPaused(false);
                Assert.IsFalse(group.Paused);

                group.Reset();
                Assert.AreEqual(PlaybackState.NotStarted, group.State);
                Assert.IsFalse(group.IsLive);
            }
        }

        [Test]
        public void EachStartCompletesItsOwnDelegateOnceAlsoWhenANewerOneSupersedesIt()
        {
            using (var running = new RunningContext())
            using (var group = new VideoPlaybackGroup(running.Context))
            {
                var record = new GroupRecord(group);
                // Held across both calls, the lock keeps the older start from completing
                // before the newer one supersedes it.
                using (running.Context.LockReactor())
                {
                    group.Start(record.Completion("older"), RecordingBegin.AddSeconds(1), false);
                    group.Start(record.Completion("newer"), RecordingBegin.AddSeconds(2), true);
                }
                record.WaitForCompletion("newer");
                // A start without a completion finds none and disturbs no other.
                using (running.Context.LockReactor())
                {
                    group.Start(null, RecordingBegin.AddSeconds(1), false);
                    group.Start(record.Completion("last"), RecordingBegin.AddSeconds(3), false);
                }
                record.WaitForCompletion("last");
                // A refused step never completes, so its number cannot reach another.
                var refused = Assert.Throws<TarvoException>(() => group.Step(record.Completion("refused"), Direction.Forwards));
                Assert.AreEqual("No streams to step", refused.Message);
                group.Start(record.Completion("after"), RecordingBegin, false);
                record.WaitForCompletion("after");
                Assert.AreEqual(new[]
                {
                    Tuple.Create("older", false), Tuple.Create("newer", true),
                    Tuple.Create("last", true), Tuple.Create("after", true),
                }, record.Completions().ToArray());
                Assert.AreEqual(new[] { PlaybackState.Started }, record.TakeStates().ToArray());
                group.Speed = 2.0;
                Assert.AreEqual(2.0, group.Speed);
            }
        }

        [Test]
        public void ADisconnectedStreamLeavesTheGroup()
        {
            using (var simulator = new SimulatorProcess(2, "live"))
            using (var running = new RunningContext())
            using (var first = Camera(running, simulator, 1))
            using (var group = new VideoPlaybackGroup(running.Context))
            {
                var second = Camera(running, simulator, 2);
                group.Add(first);
                group.Add(second);
                group.SetIndexStreamController(second);
                group.StartLive();
                Assert.AreEqual(2, StreamsInDiagnostics(running.Context));
                second.Dispose();
                Assert.AreEqual(1, StreamsInDiagnostics(running.Context));
                // The group let go of the index stream with it.
                group.SetIndexStreamController(first);
                group.SetIndexStreamController(null);
            }
        }

        [Test]
        public void TheGroupAndItsStreamsMayBeDisposedInAnyOrderWhilePlaying()
        {
            var orders = new[] { "group first", "streams first", "between the streams" };
            using (var simulator = new SimulatorProcess(2, "live"))
            {
                foreach (var order in orders)
                {
                    using (var running = new RunningContext())
                    {
                        var first = Camera(running, simulator, 1);
                        var second = Camera(running, simulator, 2);
                        var group = new VideoPlaybackGroup(running.Context);
                        group.Add(first);
                        group.Add(second);
                        group.SetIndexStreamController(first);
                        group.StartLive();
                        Assert.IsTrue(group.Started, order);
                        var sequence = order == "group first" ? new IDisposable[] { group, first, second }
                            : order == "streams first" ? new IDisposable[] { first, second, group }
                            : new IDisposable[] { first, group, second };
                        foreach (var disposable in sequence)
                        {
                            disposable.Dispose();
                        }
                        Assert.Throws<ObjectDisposedException>(() => group.StartLive(), order);
                    }
                }
            }
        }

        // The number of streams of the context's only live playback group.
        private static int StreamsInDiagnostics(TarvoContext context)
        {
            var path = Path.Combine(Path.GetTempPath(), "tarvo-group-" + Guid.NewGuid() + ".json");
            try
            {
                context.WriteDiagnostics(path);
                var bytes = File.ReadAllBytes(path);
                using (var reader = JsonReaderWriterFactory.CreateJsonReader(bytes, XmlDictionaryReaderQuotas.Max))
                {
                    var document = new XmlDocument();
                    document.Load(reader);
                    var players = document.DocumentElement["multiPlayers"].ChildNodes;
                    Assert.AreEqual(1, players.Count);
                    return ((XmlElement)players[0])["streams"].ChildNodes.Count;
                }
            }
            finally
            {
                File.Delete(path);
            }
        }
    }
}
