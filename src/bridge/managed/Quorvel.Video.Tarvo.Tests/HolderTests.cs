using System;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class HolderTests
    {
        [TearDown]
        public void ClearFailures()
        {
            NativeFailure.ClearAll();
        }

        [Test]
        public void SharedPtrAssignShareAndResetKeepTheCellUsable()
        {
            using (var context = new TarvoContext())
            {
                var first = context.getReactor();
                var copy = first.get();
                Assert.AreNotEqual(IntPtr.Zero, first.op_MemberSelection());
                Assert.AreEqual(first.op_MemberSelection(), copy.op_MemberSelection());
                first.reset();
                Assert.IsFalse(first.isNotNull());
                Assert.AreEqual(IntPtr.Zero, first.op_MemberSelection(), "a reset cell reads as null");
                Assert.IsTrue(copy.isNotNull());
                first.op_Assign(copy);
                Assert.IsTrue(first.isNotNull());
                first.Dispose();
                copy.Dispose();
                copy.Dispose();
            }
        }

        [Test]
        public void DelegateAdaptersCallTheirDelegateUntilReset()
        {
            var calls = 0;
            uint lastValue = 0;
            var lastFlag = false;
            using (var plain = new DelegateAdapter(() => ++calls))
            using (var number = new UnsignedDelegateAdapter(value => lastValue = value))
            using (var flag = new BoolDelegateAdapter(value => lastFlag = value))
            {
                Call(plain, 0, 0, false);
                Call(number, 1, 4000000000u, false);
                Call(flag, 2, 1, false);
                Assert.AreEqual(1, calls);
                Assert.AreEqual(4000000000u, lastValue);
                Assert.IsTrue(lastFlag);
                plain.reset();
                Assert.IsNull(plain.getNativeDelegate(), "a reset adapter gives no native delegate");
                plain.reset();
            }
        }

        [Test]
        public void CallbacksFromNativeThreadsRunAttachedAndTheThreadsGoCleanly()
        {
            var threads = new System.Collections.Generic.List<int>();
            using (var adapter = new DelegateAdapter(() => threads.Add(Thread.CurrentThread.ManagedThreadId)))
            {
                for (var i = 0; i < 5; ++i)
                {
                    Call(adapter, 0, 0, true);
                    // A thread still registered with the runtime after it ended would
                    // stall or crash the collector's stop-the-world.
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
            }
            Assert.AreEqual(5, threads.Count);
            Assert.IsFalse(threads.Contains(Thread.CurrentThread.ManagedThreadId));
        }

        [Test]
        public void AnExceptionInACallbackIsCaughtAndLoggedNeverThrownIntoNativeCode()
        {
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            using (var adapter = new DelegateAdapter(() => { throw new InvalidOperationException("host handler failed"); }))
            {
                Call(adapter, 0, 0, false);
                Call(adapter, 0, 0, true);
            }
            var logged = target.Find(Logging.BridgeChannel, "host handler failed");
            Assert.AreEqual(2, logged.Count);
            Assert.AreEqual(Quorvel.Video.Interfaces.LogLevel.Error, logged[0].Level);
            StringAssert.Contains("System.InvalidOperationException", logged[0].Text);
        }

        [Test]
        public void ANativeFailureInEveryClassSurfacesAsItsManagedExceptionNeverACrash()
        {
            // Finalizers of earlier tests' holders must not take the injected failures.
            GC.Collect();
            GC.WaitForPendingFinalizers();
            var crc = new Crc32();
            var holder = new SharedPtr<Reactor>();
            var members = new[]
            {
                Tuple.Create<string, TestDelegate>("tarvo_crc32_new", () => new Crc32()),
                Tuple.Create<string, TestDelegate>("tarvo_crc32_update", () => crc.Update(new byte[1], 0, 1)),
                Tuple.Create<string, TestDelegate>("tarvo_crc32_value", () => { var unused = crc.Value; }),
                Tuple.Create<string, TestDelegate>("tarvo_log_set_level", () => Logging.SetLogLevel("tarvotest", Quorvel.Video.Interfaces.LogLevel.Info)),
                Tuple.Create<string, TestDelegate>("tarvo_log_add_target", () => Logging.AddLogTarget(new RecordingTarget())),
                Tuple.Create<string, TestDelegate>("tarvo_log_reset_levels", () => Logging.ResetLogLevels()),
                Tuple.Create<string, TestDelegate>("tarvo_log_add_debugger_writer", () => Logging.AddWinDbgWriter()),
                Tuple.Create<string, TestDelegate>("tarvo_delegate_adapter_new", () => new DelegateAdapter(() => { })),
                Tuple.Create<string, TestDelegate>("tarvo_shared_new", () => new SharedPtr<Reactor>()),
                Tuple.Create<string, TestDelegate>("tarvo_shared_is_null", () => holder.isNotNull()),
                Tuple.Create<string, TestDelegate>("tarvo_shared_reset", () => holder.reset()),
            };
            foreach (var member in members)
            {
                NativeFailure.Inject(member.Item1, "native failure in " + member.Item1);
                var thrown = Assert.Throws<SEHException>(member.Item2, member.Item1);
                Assert.AreEqual("native failure in " + member.Item1, thrown.Message);
            }
            crc.Update(new byte[] { 0x61, 0x62, 0x63 }, 0, 3);
            Assert.AreEqual(0x352441C2u, crc.Value, "a failed call fed nothing and the object still works");
            crc.Dispose();
            holder.Dispose();
        }

        [Test]
        public void HoldersMayBeDisposedInAnyOrder()
        {
            var orders = new[] { new[] { 0, 1, 2, 3 }, new[] { 3, 2, 1, 0 }, new[] { 1, 3, 0, 2 } };
            foreach (var order in orders)
            {
                var context = new TarvoContext();
                var reactor = context.getReactor();
                var adapter = new DelegateAdapter(() => { });
                var crc = new Crc32();
                var all = new IDisposable[] { context, reactor, adapter, crc };
                foreach (var index in order)
                {
                    all[index].Dispose();
                }
                foreach (var holder in all)
                {
                    holder.Dispose();
                }
            }
        }

        // Between the collection that finds an adapter unreachable and its finalizer,
        // native code may still call its Delegate (a stream the host forgot keeps
        // playing on the reactor thread). Such a call must do nothing: a failure
        // thrown into native frames would skip their unlocking and end the reactor
        // thread with the reactor lock held.
        [Test]
        public void AnAdapterAwaitingFinalizationIgnoresCalls()
        {
            var calls = 0;
            using (var finalizer = new FinalizerStall())
            {
                var abandoned = new[] { Abandoned(() => ++calls), AbandonedUnsigned(value => ++calls), AbandonedBool(value => ++calls) };
                GC.Collect();
                // The runtime scans stacks conservatively: an adapter it still sees
                // is alive and may run; only the collected ones are the case here.
                var collected = 0;
                for (var form = 0; form < abandoned.Length; form++)
                {
                    if (abandoned[form].Item2.IsAlive)
                    {
                        continue;
                    }
                    collected++;
                    var before = calls;
                    IntPtr message;
                    var status = TestingNativeMethods.tarvo_testing_call_delegate(abandoned[form].Item1, form, 1, 0, out message);
                    NativeCall.Untranslated(status, message);
                    Assert.AreEqual(before, calls, "the delegate of an unreachable adapter ran");
                }
                Assert.IsTrue(finalizer.StillStalled, "the finalizer ran before the calls");
                Assert.Greater(collected, 0, "the collection found no abandoned adapter unreachable");
            }
            GC.WaitForPendingFinalizers();
        }

        // Holds the finalizer thread in the finalizer of an object of its own until
        // disposed (at most a deadline), so that collected objects wait their turn.
        private sealed class FinalizerStall : IDisposable
        {
            private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);
            private readonly ManualResetEvent entered = new ManualResetEvent(false);
            private readonly ManualResetEvent released = new ManualResetEvent(false);
            private volatile bool finished;

            // A blocker the conservative stack scan still sees is not finalized: a
            // few are made, one at a time, until the finalizer thread takes one.
            internal FinalizerStall()
            {
                for (var attempt = 0; attempt < 20; attempt++)
                {
                    Stall();
                    GC.Collect();
                    if (entered.WaitOne(TimeSpan.FromMilliseconds(500)))
                    {
                        return;
                    }
                }
                Assert.Fail("the finalizer thread did not take the stall");
            }

            internal bool StillStalled
            {
                get { return !finished; }
            }

            public void Dispose()
            {
                released.Set();
            }

            [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
            private void Stall()
            {
                new Blocker(this);
            }

            private sealed class Blocker
            {
                private readonly FinalizerStall owner;

                internal Blocker(FinalizerStall owner)
                {
                    this.owner = owner;
                }

                ~Blocker()
                {
                    owner.entered.Set();
                    owner.released.WaitOne(Deadline);
                    owner.finished = true;
                }
            }
        }

        // The native adapter of an adapter nothing refers to any more (never reset),
        // and a weak reference telling whether it was collected.
        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static Tuple<DelegateAdapterPtr, WeakReference> Abandoned(DelegateAdapter.DelegateType target)
        {
            var adapter = new DelegateAdapter(target);
            return Tuple.Create(adapter.getNativeDelegate(), new WeakReference(adapter));
        }

        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static Tuple<DelegateAdapterPtr, WeakReference> AbandonedUnsigned(UnsignedDelegateAdapter.DelegateType target)
        {
            var adapter = new UnsignedDelegateAdapter(target);
            return Tuple.Create(adapter.getNativeDelegate(), new WeakReference(adapter));
        }

        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static Tuple<DelegateAdapterPtr, WeakReference> AbandonedBool(BoolDelegateAdapter.DelegateType target)
        {
            var adapter = new BoolDelegateAdapter(target);
            return Tuple.Create(adapter.getNativeDelegate(), new WeakReference(adapter));
        }

        private static void Call(DelegateAdapterBase adapter, int form, uint argument, bool onNewThread)
        {
            IntPtr message;
            var status = TestingNativeMethods.tarvo_testing_call_delegate(adapter.getNativeDelegate(), form, argument, onNewThread ? 1 : 0, out message);
            NativeCall.Untranslated(status, message);
        }
    }
}
