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
    // Playback groups of simulated cameras at the simulator program's web side. What
    // a group does shows in its state, its completions and the diagnostics file, and
    // for streams shown in panes in what each pane renders.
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

            // The result of the completion called `name`, or null before it came.
            internal bool? Result(string name)
            {
                lock (guard)
                {
                    var found = completions.Find(c => c.Item1 == name);
                    return found == null ? (bool?)null : found.Item2;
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

        // The simulator's recordings hold 25 pictures a second.
        private static readonly TimeSpan FrameInterval = TimeSpan.FromMilliseconds(40);
        // Between two pictures, so that "at or after" picks the later one.
        private static readonly DateTime TimeBetweenPictures = RecordingBegin.AddMilliseconds(1010);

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
                var record = new GroupRecord(group);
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
                // The host hears of the live start and of the reset as of any change.
                Assert.AreEqual(new[] { PlaybackState.Started, PlaybackState.NotStarted }, record.TakeStates().ToArray());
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

        // Two recorded streams shown in panes, played as one group: a start lands both
        // panes on one picture at or after the time, a step forwards moves both by one
        // picture, a step back brings the index pane back, the speed sets how fast
        // the pictures pass, and every change of the group's state is heard, the
        // reset's too.
        [Test]
        public void TwoRecordedPanesStartPauseStepChangeSpeedAndResetInStep()
        {
            using (var simulator = new SimulatorProcess(2, "recorded"))
            using (var running = new RunningContext())
            using (var wall = new PaneWall(running.Context, simulator, 2))
            using (var group = RecordedGroup(running, wall))
            {
                var record = new GroupRecord(group);
                var landed = StartPaused(wall, group, record, "start", TimeBetweenPictures);
                Assert.AreEqual(landed[0], group.PlaybackTime, "the group's time is the picture shown");

                group.Paused = false;
                wall.RenderUntilShown(time => time > landed[0], "the panes play on");
                group.Paused = true;
                // The paused group's time is the index pane's picture, and both panes show it.
                var paused = wall.RenderUntilShown(time => time == group.PlaybackTime, "the panes show the paused picture");
                Assert.AreEqual(new[] { 0.0, 0.0 }, wall.RatesOver(TimeSpan.FromMilliseconds(200)), "a paused group stays on its picture");

                var forwards = Step(wall, group, record, Direction.Forwards, time => time != paused[0]);
                Assert.AreEqual(new[] { paused[0] + FrameInterval, paused[0] + FrameInterval }, forwards, "one picture on");
                var backwards = Step(wall, group, record, Direction.Backwards, time => time < forwards[0]);
                Assert.Less(backwards[0], forwards[0], "the index pane steps back");
                Assert.IsTrue(group.Paused, "a step leaves the group paused");

                var rates = new Dictionary<double, double[]>();
                foreach (var speed in new[] { 0.5, 2.0 })
                {
                    group.Speed = speed;
                    StartPaused(wall, group, record, "start at speed " + speed, RecordingBegin.AddMilliseconds(500));
                    group.Paused = false;
                    rates[speed] = wall.RatesOver(TimeSpan.FromSeconds(1));
                    group.Paused = true;
                    Assert.AreEqual(speed, group.Speed);
                }
                for (var pane = 0; pane < 2; pane++)
                {
                    // Loose bounds: a factor of two either way of the nominal rate.
                    Assert.That(rates[0.5][pane], Is.InRange(0.25, 1.0), "half speed, pane " + pane);
                    Assert.That(rates[2.0][pane], Is.InRange(1.0, 4.0), "double speed, pane " + pane);
                    Assert.Greater(rates[2.0][pane], 2 * rates[0.5][pane], "double speed outpaces half speed, pane " + pane);
                }

                group.Reset();
                Assert.AreEqual(PlaybackState.NotStarted, group.State);
                var seekAndStart = new[] { PlaybackState.Seeking, PlaybackState.Started };
                var expectedStates = Enumerable.Repeat(seekAndStart, 5).SelectMany(pair => pair).Concat(new[] { PlaybackState.NotStarted });
                Assert.AreEqual(expectedStates.ToArray(), record.TakeStates().ToArray());
            }
        }

        // What a host expects of a seek and a step to the picture: the first picture at
        // or after the start, and a step back to the picture shown before a step
        // forwards, in every pane.
        [Test]
        public void RecordedStartAndStepBackLandOnTheNearestPictureInEveryPane()
        {
            using (var simulator = new SimulatorProcess(2, "recorded"))
            using (var running = new RunningContext())
            using (var wall = new PaneWall(running.Context, simulator, 2))
            using (var group = RecordedGroup(running, wall))
            {
                var record = new GroupRecord(group);
                var landed = StartPaused(wall, group, record, "start", TimeBetweenPictures);
                Assert.LessOrEqual(landed[0] - TimeBetweenPictures, FrameInterval, "the first picture at or after the start");
                var forwards = Step(wall, group, record, Direction.Forwards, time => time != landed[0]);
                var backwards = Step(wall, group, record, Direction.Backwards, time => time < forwards[0]);
                Assert.AreEqual(landed, backwards, "back to the picture before the step forwards");
            }
        }

        // Starts outside the recording, as a host's time line allows: before it every
        // pane, the index pane among them, shows the first picture; after it every pane
        // shows no media and says so, and the start fails as one that finds no media
        // does. Before its first start and after a reset the group has no time.
        [Test]
        public void StartsOutsideTheRecordingShowWhatIsAtTheGroupsTimeInEveryPane()
        {
            using (var simulator = new SimulatorProcess(4, "recorded"))
            using (var running = new RunningContext())
            using (var wall = new PaneWall(running.Context, simulator, 4))
            using (var group = RecordedGroup(running, wall))
            {
                Assert.IsNull(group.PlaybackTime, "no time before the first start");
                var record = new GroupRecord(group);
                StartPaused(wall, group, record, "start in the recording", TimeBetweenPictures);

                var landed = StartPaused(wall, group, record, "start before the recording", RecordingBegin.AddSeconds(-60));
                Assert.AreEqual(Enumerable.Repeat(RecordingBegin, 4).ToArray(), landed, "the first picture in every pane");
                Assert.AreEqual(RecordingBegin, group.PlaybackTime);
                Assert.AreEqual(Enumerable.Repeat(MediaStatus.MediaPresent, 4).ToArray(), wall.Panes.Select(pane => pane.VideoStatus).ToArray());

                const string AfterEnd = "start after the recording";
                group.Start(record.Completion(AfterEnd), RecordingBegin.AddSeconds(4 + 60), false);
                wall.RenderUntil(() => record.Result(AfterEnd).HasValue, AfterEnd + " completes");
                Assert.IsFalse(record.Result(AfterEnd).Value, "no stream has media there");
                Assert.AreEqual(PlaybackState.Error, group.State);
                wall.RenderUntil(() => wall.Panes.All(pane => pane.VideoStatus == MediaStatus.NoMediaPresent),
                    "every pane says it has no media");
                Assert.AreEqual(new DateTime?[4], wall.Shown(), "no pane keeps its old picture");

                group.Reset();
                Assert.IsNull(group.PlaybackTime, "no time after a reset");
            }
        }

        private static VideoPlaybackGroup RecordedGroup(RunningContext running, PaneWall wall)
        {
            var group = new VideoPlaybackGroup(running.Context);
            foreach (var pane in wall.Panes)
            {
                group.Add(pane.StreamController);
            }
            group.SetIndexStreamController(wall.Panes[0].StreamController);
            return group;
        }

        // Starts the paused group at `at` and returns what the panes show, one
        // instant at or after it.
        private static DateTime[] StartPaused(PaneWall wall, VideoPlaybackGroup group, GroupRecord record, string name, DateTime at)
        {
            group.Paused = true;
            Complete(wall, record, name, () => group.Start(record.Completion(name), at, false));
            Assert.IsTrue(group.Paused, name + " leaves a paused group paused");
            var shown = wall.RenderUntilShown(time => time == group.PlaybackTime, name + " shows its picture in both panes");
            Assert.GreaterOrEqual(shown[0], at, name);
            Assert.AreEqual(shown[0], shown[1], name + " shows one instant in both panes");
            return shown;
        }

        // Steps and returns what the panes show once the step completed and each
        // pane's time is one `moved` takes.
        private static DateTime[] Step(PaneWall wall, VideoPlaybackGroup group, GroupRecord record, Direction direction, Func<DateTime, bool> moved)
        {
            var name = "step " + direction;
            Complete(wall, record, name, () => group.Step(record.Completion(name), direction));
            return wall.RenderUntilShown(moved, name + " moves the panes");
        }

        // A reset while operations are in flight: each one's completion hears that it
        // failed, and the numbers they held are free again for later operations.
        [Test]
        public void ResetFailsTheOperationsInFlight()
        {
            using (var running = new RunningContext())
            using (var group = new VideoPlaybackGroup(running.Context))
            {
                var record = new GroupRecord(group);
                // More rounds than operations may be in flight at once.
                const int Rounds = 20;
                for (var round = 0; round < Rounds; round++)
                {
                    using (running.Context.LockReactor())
                    {
                        group.Start(record.Completion("start " + round), RecordingBegin, false);
                        group.Reset();
                    }
                }
                group.Start(record.Completion("after"), RecordingBegin, false);
                record.WaitForCompletion("after");
                var expected = Enumerable.Range(0, Rounds).Select(round => Tuple.Create("start " + round, false))
                    .Concat(new[] { Tuple.Create("after", true) });
                Assert.AreEqual(expected.ToArray(), record.Completions().ToArray());
            }
        }

        // Runs `call` and renders until the completion `name` came; it must succeed.
        private static void Complete(PaneWall wall, GroupRecord record, string name, Action call)
        {
            call();
            wall.RenderUntil(() => record.Result(name).HasValue, name + " completes");
            Assert.IsTrue(record.Result(name).Value, name + " succeeds");
        }

        // Groups and streams a host forgets while they play go with the finalizer,
        // which lets go of them on its own thread, in no set order, while the reactor
        // thread plays the streams.
        [Test]
        public void GroupsLeftToTheFinalizerWhilePlayingGoWithoutHarm()
        {
            using (var simulator = new SimulatorProcess(2, "live"))
            using (var running = new RunningContext())
            {
                const int Groups = 4;
                for (var made = 0; made < Groups; made++)
                {
                    AbandonPlaying(running, simulator);
                }
                Assert.AreEqual(Groups, PlayersInDiagnostics(running.Context).Count);
                var until = DateTime.UtcNow + Deadline;
                while (PlayersInDiagnostics(running.Context).Count > 0 && DateTime.UtcNow < until)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                Assert.AreEqual(0, PlayersInDiagnostics(running.Context).Count, "the finalizer released every group");
                using (var camera = Camera(running, simulator, 1))
                using (var survivor = new VideoPlaybackGroup(running.Context))
                {
                    survivor.Add(camera);
                    survivor.StartLive();
                    Assert.IsTrue(survivor.IsLive, "a new group plays after them");
                }
            }
        }

        // Not inlined, so that no reference to the group stays on the test's stack.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static void AbandonPlaying(RunningContext running, SimulatorProcess simulator)
        {
            var group = new VideoPlaybackGroup(running.Context);
            group.Add(Camera(running, simulator, 1));
            group.Add(Camera(running, simulator, 2));
            group.StartLive();
            Assert.IsTrue(group.IsLive);
        }

        // The number of streams of the context's only live playback group.
        private static int StreamsInDiagnostics(TarvoContext context)
        {
            var players = PlayersInDiagnostics(context);
            Assert.AreEqual(1, players.Count);
            return ((XmlElement)players[0])["streams"].ChildNodes.Count;
        }

        // The context's live playback groups as its diagnostics file lists them.
        private static XmlNodeList PlayersInDiagnostics(TarvoContext context)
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
                    return document.DocumentElement["multiPlayers"].ChildNodes;
                }
            }
            finally
            {
                File.Delete(path);
            }
        }
    }
}
