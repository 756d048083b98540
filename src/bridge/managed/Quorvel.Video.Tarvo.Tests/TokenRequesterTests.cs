using System;
using System.Collections.Generic;
using System.Threading;
using NUnit.Framework;
using Quorvel.Video.Interfaces;

namespace Quorvel.Video.Tarvo.Tests
{
    [TestFixture]
    public class TokenRequesterTests
    {
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        // A host requester that keeps each request's callback for the test to answer,
        // or throws when told to.
        private sealed class ScriptedRequester : IStreamTokenRequester
        {
            private readonly List<StreamTokenCallback> callbacks = new List<StreamTokenCallback>();
            internal Exception ThrowOnRequest;

            public void RequestStreamToken(StreamTokenCallback callback)
            {
                lock (callbacks)
                {
                    callbacks.Add(callback);
                }
                if (ThrowOnRequest != null)
                {
                    throw ThrowOnRequest;
                }
            }

            internal StreamTokenCallback Callback(int request)
            {
                lock (callbacks)
                {
                    return callbacks[request];
                }
            }
        }

        // Answers on a new thread of its own, as a host that fetched the token elsewhere.
        private static void AnswerFromHostThread(StreamTokenCallback callback, bool success, string token, TimeSpan expiry)
        {
            var host = new Thread(() => callback(success, token, expiry));
            host.Start();
            Assert.IsTrue(host.Join(Deadline));
        }

        [Test]
        public void LateAnswersFromHostThreadsReachTheirRequestWithTokenAndValidity()
        {
            var host = new ScriptedRequester();
            using (var running = new RunningContext())
            using (var adapter = new TokenRequesterAdapter(running.Context, host))
            using (var requester = adapter.getRequester())
            using (var probe = new TokenProbe())
            {
                var cases = new[]
                {
                    Tuple.Create(true, "token-1", TimeSpan.FromSeconds(1.5), 1500000L),
                    Tuple.Create(false, (string)null, TimeSpan.Zero, 0L),
                    Tuple.Create(true, "t\u00f6ken", TimeSpan.FromTicks(15), 1L),
                };
                for (var i = 0; i < cases.Length; ++i)
                {
                    Assert.AreEqual(i, probe.Request(requester));
                    Thread.Sleep(20);
                    Assert.AreEqual(i, probe.Answers().Count, "nothing arrives before the host answers");
                    AnswerFromHostThread(host.Callback(i), cases[i].Item1, cases[i].Item2, cases[i].Item3);
                    var answers = probe.WaitForAnswers(i + 1);
                    Assert.AreEqual(i + 1, answers.Count);
                    Assert.AreEqual(i, answers[i].Request);
                    Assert.AreEqual(cases[i].Item1, answers[i].Success);
                    Assert.AreEqual(cases[i].Item2 ?? string.Empty, answers[i].Token);
                    Assert.AreEqual(cases[i].Item4, answers[i].ValidityMicros);
                }
            }
        }

        [Test]
        public void AnAnswerReachesOnlyTheRequestItAnswersAndOnlyOnce()
        {
            var host = new ScriptedRequester();
            using (var running = new RunningContext())
            using (var adapter = new TokenRequesterAdapter(running.Context, host))
            using (var requester = adapter.getRequester())
            using (var probe = new TokenProbe())
            {
                probe.Request(requester);
                probe.Request(requester);
                host.Callback(0)(true, "older", TimeSpan.Zero);
                host.Callback(1)(true, "newer", TimeSpan.Zero);
                host.Callback(1)(true, "second answer", TimeSpan.Zero);
                host.Callback(0)(true, "older again", TimeSpan.Zero);
                Assert.AreEqual(1, probe.WaitForAnswers(1).Count);
                // An abandoned request gets nothing; a later one shows that everything
                // posted before it has been delivered.
                probe.Abandon(probe.Request(requester));
                host.Callback(2)(true, "abandoned", TimeSpan.Zero);
                probe.Request(requester);
                host.Callback(3)(true, "last", TimeSpan.Zero);
                var answers = probe.WaitForAnswers(2);
                Assert.AreEqual(new[] { "newer", "last" }, answers.ConvertAll(a => a.Token).ToArray());
                Assert.AreEqual(new[] { 1, 3 }, answers.ConvertAll(a => a.Request).ToArray());
            }
        }

        [Test]
        public void AThrowingRequesterOrCallbackEndsTheRequestAsFailed()
        {
            var host = new ScriptedRequester { ThrowOnRequest = new InvalidOperationException("no token service") };
            var target = new RecordingTarget();
            Logging.AddLogTarget(target);
            using (var running = new RunningContext())
            using (var adapter = new TokenRequesterAdapter(running.Context, host))
            using (var requester = adapter.getRequester())
            using (var probe = new TokenProbe())
            {
                probe.Request(requester);
                var answers = probe.WaitForAnswers(1);
                Assert.AreEqual(1, answers.Count);
                Assert.IsFalse(answers[0].Success);
                Assert.AreEqual(string.Empty, answers[0].Token);
                Assert.AreEqual(1, target.Find(Logging.BridgeChannel, "no token service").Count);
                // The requester's own answer before it threw is the one that counts.
                host.ThrowOnRequest = null;
                probe.Request(requester);
                host.Callback(1)(true, "token", TimeSpan.Zero);
                Assert.AreEqual(2, probe.WaitForAnswers(2).Count);
            }
        }

        [Test]
        public void AnswersAfterTheAdapterIsReleasedAreIgnored()
        {
            var host = new ScriptedRequester();
            using (var running = new RunningContext())
            using (var probe = new TokenProbe())
            {
                var adapter = new TokenRequesterAdapter(running.Context, host);
                var requester = adapter.getRequester();
                probe.Request(requester);
                adapter.Dispose();
                Assert.DoesNotThrow(() => host.Callback(0)(true, "late", TimeSpan.Zero));
                // A request that reaches the released adapter fails at once.
                probe.Request(requester);
                var declined = probe.WaitForAnswers(1);
                Assert.AreEqual(1, declined.Count);
                Assert.AreEqual(1, declined[0].Request);
                Assert.IsFalse(declined[0].Success);
                // The stub still lives in `requester`; a second adapter's answer shows
                // the queue has drained.
                using (var other = new TokenRequesterAdapter(running.Context, host))
                using (var otherRequester = other.getRequester())
                {
                    probe.Request(otherRequester);
                    host.Callback(1)(true, "other", TimeSpan.Zero);
                    var answers = probe.WaitForAnswers(2);
                    Assert.AreEqual(new[] { "", "other" }, answers.ConvertAll(a => a.Token).ToArray());
                }
                requester.Dispose();
            }
        }
    }
}
