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

        private static void Call(DelegateAdapterBase adapter, int form, uint argument, bool onNewThread)
        {
            IntPtr message;
            var status = NativeMethods.tarvo_testing_call_delegate(adapter.getNativeDelegate(), form, argument, onNewThread ? 1 : 0, out message);
            NativeCall.Untranslated(status, message);
        }
    }
}
