using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class ContextTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        [TearDown]
        public void ClearFailures()
        {
            NativeFailure.ClearAll();
        }

        [Test]
        public void ContextComesUpWithAudioAndItsOwnHiddenWindow()
        {
            int windowsBefore;
            int registrations;
            NativeFailure.DummyWindows(out windowsBefore, out registrations);
            using (var first = new TarvoContext())
            using (var second = new TarvoContext())
            {
                Assert.IsTrue(first.AudioAvailable);
                Assert.IsTrue(second.AudioAvailable);
                int windows;
                NativeFailure.DummyWindows(out windows, out registrations);
                Assert.AreEqual(windowsBefore + 2, windows, "each context has its own window");
                Assert.AreEqual(1, registrations, "the window class is registered once per process");
            }
        }

        [Test]
        public void ContextWithoutSoundDeviceWorksWithoutAudio()
        {
            NativeFailure.FailSoundDevice(1);
            using (var context = new TarvoContext())
            {
                Assert.IsFalse(context.AudioAvailable);
                Assert.AreEqual(0.0, context.GlobalAudioVolume);
                context.GlobalAudioVolume = 1.5;
                Assert.AreEqual(0.0, context.GlobalAudioVolume, "without a device the volume is ignored");
                Assert.IsTrue(context.getReactor().isNotNull());
            }
        }

        [Test]
        public void RunReturnsWhenStopComesFromAnotherThread()
        {
            using (var first = new TarvoContext())
            using (var second = new TarvoContext())
            {
                var returned = new ManualResetEvent(false);
                Exception failure = null;
                var loop = new Thread(() =>
                {
                    try
                    {
                        first.Run();
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                    returned.Set();
                });
                loop.Start();
                // A second context's loop is independent of the first one's.
                second.Stop();
                Assert.IsFalse(returned.WaitOne(50), "Run must not return before Stop");
                first.Stop();
                first.Stop();
                Assert.IsTrue(returned.WaitOne(Deadline), "Run did not return after Stop");
                Assert.IsTrue(loop.Join(Deadline));
                Assert.IsNull(failure);
            }
        }

        [Test]
        public void ConstructorFailureIsATarvoExceptionWithTheNativeMessage()
        {
            NativeFailure.Inject("tarvo_context_create", "Failed to create SSL client context");
            var thrown = Assert.Throws<TarvoException>(() => new TarvoContext());
            Assert.AreEqual("Failed to create SSL client context", thrown.Message);
            using (var context = new TarvoContext())
            {
                Assert.IsTrue(context.getReactor().isNotNull(), "the failure must be used up");
            }
        }

        [Test]
        public void MembersThatDoNotTranslateThrowTheNativeFailure()
        {
            using (var context = new TarvoContext())
            {
                var members = new[]
                {
                    Tuple.Create<string, TestDelegate>("tarvo_context_run", () => context.Run()),
                    Tuple.Create<string, TestDelegate>("tarvo_context_stop", () => context.Stop()),
                    Tuple.Create<string, TestDelegate>("tarvo_context_audio_available", () => { var unused = context.AudioAvailable; }),
                    Tuple.Create<string, TestDelegate>("tarvo_context_get_max_gpu_decoders", () => { var unused = context.MaxGpuDecoders; }),
                    Tuple.Create<string, TestDelegate>("tarvo_context_write_diagnostics", () => context.WriteDiagnostics("/tmp/unused.json")),
                    Tuple.Create<string, TestDelegate>("tarvo_video_adapters", () => { var unused = context.VideoAdapters; }),
                };
                foreach (var member in members)
                {
                    NativeFailure.Inject(member.Item1, "native failure in " + member.Item1);
                    var thrown = Assert.Throws<SEHException>(member.Item2, member.Item1);
                    Assert.AreEqual("native failure in " + member.Item1, thrown.Message);
                }
                NativeFailure.Inject("tarvo_context_set_global_volume", "device refused the volume");
                var translated = Assert.Throws<TarvoException>(() => context.GlobalAudioVolume = 0.5);
                Assert.AreEqual("device refused the volume", translated.Message);
            }
        }

        [Test]
        public void DisposedContextLeavesAnEmptyReactorAndLaterDisposalsAreHarmless()
        {
            var context = new TarvoContext();
            var reactor = context.getReactor();
            var native = context.getNativeContext();
            context.Dispose();
            Assert.IsTrue(reactor.isNotNull(), "a holder keeps the reactor alive");
            Assert.IsFalse(context.getReactor().isNotNull());
            context.Dispose();
            native.Dispose();
            reactor.Dispose();
            reactor.Dispose();
            Assert.IsFalse(reactor.isNotNull());
        }

        [Test]
        public void FinalizersRunAfterTheContextIsGone()
        {
            var weak = MakeAbandonedHolders();
            for (var i = 0; i < 3 && weak.IsAlive; ++i)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            Assert.IsFalse(weak.IsAlive, "the abandoned context must be finalized");
        }

        private static WeakReference MakeAbandonedHolders()
        {
            var context = new TarvoContext();
            var reactor = context.getReactor();
            var crc = new Crc32();
            context.Dispose();
            GC.KeepAlive(reactor);
            GC.KeepAlive(crc);
            return new WeakReference(new TarvoContext());
        }
    }
}
