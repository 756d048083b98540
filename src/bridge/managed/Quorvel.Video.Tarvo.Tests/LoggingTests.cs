using System;
using System.Threading;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class LoggingTests
    {
        [TearDown]
        public void ResetLevels()
        {
            Logging.ResetLogLevels();
        }

        [Test]
        public void RecordsReachTheTargetWithTheirTimeLevelAndChannel()
        {
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            var before = DateTime.UtcNow;
            Logging.Write("tarvotestrecord", LogLevel.Warning, "a warning ü");
            var after = DateTime.UtcNow;
            var records = target.Find("tarvotestrecord", "a warning");
            Assert.AreEqual(1, records.Count);
            var record = records[0];
            Assert.AreEqual("a warning ü", record.Text, "text crosses as UTF-8");
            Assert.AreEqual(LogLevel.Warning, record.Level);
            Assert.AreEqual(DateTimeKind.Utc, record.Time.Kind);
            Assert.That(record.Time, Is.InRange(before.AddMilliseconds(-5), after.AddMilliseconds(5)));
            Assert.AreEqual(Thread.CurrentThread.ManagedThreadId, record.ThreadId);
        }

        [Test]
        public void RecordsFromNativeThreadsArriveAndTheThreadsGoCleanly()
        {
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            for (var i = 0; i < 5; ++i)
            {
                IntPtr message;
                var status = TestingNativeMethods.tarvo_testing_log_on_new_thread(Utf8.ToNative("tarvotestthread"), (int)LogLevel.Error, Utf8.ToNative("from a native thread " + i), out message);
                NativeCall.Untranslated(status, message);
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            var records = target.Find("tarvotestthread", "from a native thread");
            Assert.AreEqual(5, records.Count);
            Assert.AreNotEqual(Thread.CurrentThread.ManagedThreadId, records[0].ThreadId);
        }

        [Test]
        public void ChannelLevelsLetRecordsThroughUntilReset()
        {
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            Logging.SetLogLevel("tarvotestlevel.detail", LogLevel.Debug);
            Logging.Write("tarvotestlevel.detail", LogLevel.Debug, "debug one");
            Logging.Write("tarvotestlevel.other", LogLevel.Debug, "debug other");
            Logging.Write("tarvotestlevel.detail", LogLevel.Spam, "spam one");
            Assert.AreEqual(1, target.Find("tarvotestlevel.detail", "debug one").Count);
            Assert.AreEqual(0, target.Find("tarvotestlevel.other", "debug other").Count, "other channels keep the root level");
            Assert.AreEqual(0, target.Find("tarvotestlevel.detail", "spam one").Count);

            Logging.SetLogLevel(LogLevel.Warning);
            Logging.Write("tarvotestlevel.other", LogLevel.Notice, "notice under warning root");
            Assert.AreEqual(0, target.Find("tarvotestlevel.other", "notice under warning root").Count);

            Logging.ResetLogLevels();
            Logging.Write("tarvotestlevel.detail", LogLevel.Debug, "debug after reset");
            Logging.Write("tarvotestlevel.detail", LogLevel.Notice, "notice after reset");
            Assert.AreEqual(0, target.Find("tarvotestlevel.detail", "debug after reset").Count);
            Assert.AreEqual(1, target.Find("tarvotestlevel.detail", "notice after reset").Count, "the root is back at 4");
        }

        [Test]
        public void TargetsAccumulateAndSeeOnlyLaterRecords()
        {
            Logging.Write("tarvotestorder", LogLevel.Error, "before the target");
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            Logging.AddLogTarget(target);
            Logging.Write("tarvotestorder", LogLevel.Error, "after the target");
            Assert.AreEqual(0, target.Find("tarvotestorder", "before the target").Count);
            Assert.AreEqual(2, target.Find("tarvotestorder", "after the target").Count, "a target added twice hears each record twice");
            Logging.AddWinDbgWriter();
        }

        [Test]
        public void AThrowingTargetDoesNotStopTheOthers()
        {
            Logging.AddLogTarget(new ThrowingTarget());
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            Logging.Write("tarvotestthrowing", LogLevel.Error, "still delivered");
            Assert.AreEqual(1, target.Find("tarvotestthrowing", "still delivered").Count);
        }

        [Test]
        public void ANullChannelNameIsRefusedByTheStringConversion()
        {
            var thrown = Assert.Throws<ArgumentNullException>(() => Logging.SetLogLevel(null, LogLevel.Debug));
            Assert.AreEqual("NULLPTR is not supported for this conversion.", thrown.ParamName);
            Assert.IsNotNull(new Logging());
        }

        private sealed class ThrowingTarget : ILogTarget
        {
            public void Write(DateTime time, string channel, LogLevel level, int id, string text)
            {
                throw new InvalidOperationException("target failed");
            }
        }
    }
}
