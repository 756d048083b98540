using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo.Tests
{
    // Asks a token requester for tokens as the engine's streams do, each request with
    // an owner of its own, and reads back what reached each request.
    internal sealed class TokenProbe : IDisposable
    {
        internal struct Answer
        {
            internal int Request;
            internal bool Success;
            internal string Token;
            internal long ValidityMicros;
        }

        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(10);

        private IntPtr probe;

        internal TokenProbe()
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_token_probe_new(out probe, out message), message);
        }

        internal int Request(SharedPtr<RequesterStub> requester)
        {
            int index;
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_token_probe_request(probe, requester.Cell, out index, out message), message);
            return index;
        }

        // The request's owner goes, as a stream that gave up on it.
        internal void Abandon(int request)
        {
            IntPtr message;
            NativeCall.Untranslated(TestingNativeMethods.tarvo_testing_token_probe_abandon(probe, request, out message), message);
        }

        internal List<Answer> Answers()
        {
            var answers = new List<Answer>();
            TestingNativeMethods.TokenAnswer add = (user, index, success, token, validity) =>
                answers.Add(new Answer { Request = index, Success = success != 0, Token = Utf8.FromNative(token), ValidityMicros = validity });
            IntPtr message;
            var status = TestingNativeMethods.tarvo_testing_token_probe_answers(probe, add, IntPtr.Zero, out message);
            GC.KeepAlive(add);
            NativeCall.Untranslated(status, message);
            return answers;
        }

        // The answers once there are at least `count`, or what there is at the deadline.
        internal List<Answer> WaitForAnswers(int count)
        {
            var clock = Stopwatch.StartNew();
            var answers = Answers();
            while (answers.Count < count && clock.Elapsed < Deadline)
            {
                Thread.Sleep(5);
                answers = Answers();
            }
            return answers;
        }

        public void Dispose()
        {
            TestingNativeMethods.tarvo_testing_token_probe_delete(probe);
            probe = IntPtr.Zero;
        }
    }
}
