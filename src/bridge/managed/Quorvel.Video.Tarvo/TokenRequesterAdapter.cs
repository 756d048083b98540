using System;
using System.Runtime.InteropServices;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Joins one host IStreamTokenRequester to the engine: the native stub asks it
    // for a token on the reactor thread, with a request number, and its answer, on
    // any thread, is posted back for that request alone. Whatever the host does
    // wrong (throwing from RequestStreamToken, answering with a text that cannot
    // cross) ends the request as a failed one, never in native code. Takes no
    // reactor lock.
    public sealed class TokenRequesterAdapter : IDisposable
    {
        // One entry for every adapter; the user pointer is a strong GC handle to the
        // adapter, freed by the stub when the engine drops it.
        private static readonly NativeMethods.TokenRequest RequestEntry = RequestFromNative;
        private static readonly NativeMethods.Release ReleaseEntry = ReleaseFromNative;

        // Guards the stub's cell: answers come on host threads while Dispose runs.
        private readonly object gate = new object();
        private readonly SharedPtr<RequesterStub> stub = new SharedPtr<RequesterStub>();
        private IStreamTokenRequester requester;

        static TokenRequesterAdapter()
        {
            // Stubs can outlive the runtime; from here on they must not call into it.
            AppDomain.CurrentDomain.ProcessExit += (sender, args) => Disarm();
            AppDomain.CurrentDomain.DomainUnload += (sender, args) => Disarm();
        }

        public TokenRequesterAdapter(TarvoContext context, IStreamTokenRequester requester)
        {
            if (requester == null)
            {
                throw new ArgumentNullException("requester");
            }
            this.requester = requester;
            var self = GCHandle.Alloc(this);
            using (var nativeContext = context.getNativeContext())
            {
                IntPtr message;
                var status = NativeMethods.tarvo_token_requester_create(nativeContext.Cell, RequestEntry, ReleaseEntry, GCHandle.ToIntPtr(self), stub.Cell, out message);
                if (status != NativeMethods.Ok)
                {
                    self.Free();
                    stub.Dispose();
                    NativeCall.Translated(status, message);
                }
            }
        }

        // A new holder of the stub, for the stream or back channel that asks it.
        internal SharedPtr<RequesterStub> getRequester()
        {
            lock (gate)
            {
                return stub.get();
            }
        }

        // The native stub's request, on the reactor thread inside the reactor lock;
        // false once the adapter is released, and the stub then fails the request.
        internal bool handleTokenRequest(ulong request)
        {
            var host = requester;
            if (host == null)
            {
                return false;
            }
            try
            {
                host.RequestStreamToken((success, token, expiry) => handleRequestComplete(request, success, token, expiry));
            }
            catch (Exception failure)
            {
                Logging.ReportCallbackFailure(failure);
                answer(request, false, null, TimeSpan.Zero);
            }
            return true;
        }

        // The host's answer to `request`, on whatever thread it answers.
        internal void handleRequestComplete(ulong request, bool success, string token, TimeSpan expiry)
        {
            try
            {
                answer(request, success, token, expiry);
            }
            catch (Exception failure)
            {
                Logging.ReportCallbackFailure(failure);
                answer(request, false, null, TimeSpan.Zero);
            }
        }

        public void Dispose()
        {
            lock (gate)
            {
                stub.Dispose();
                requester = null;
            }
        }

        // Posts the answer; ignored once the adapter is released.
        private void answer(ulong request, bool success, string token, TimeSpan expiry)
        {
            var text = Utf8.ToNative(token ?? string.Empty);
            lock (gate)
            {
                if (!stub.isNotNull())
                {
                    return;
                }
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_token_requester_answer(stub.Cell, request, success ? 1 : 0, text, Conversions.toNative(expiry), out message), message);
            }
        }

        private static void Disarm()
        {
            IntPtr message;
            NativeMethods.tarvo_token_requesters_disarm(out message);
            NativeCall.TakeMessage(message);
        }

        // No exception may leave for native code.
        private static int RequestFromNative(IntPtr user, ulong request)
        {
            try
            {
                return ((TokenRequesterAdapter)GCHandle.FromIntPtr(user).Target).handleTokenRequest(request) ? 1 : 0;
            }
            catch (Exception failure)
            {
                Logging.ReportCallbackFailure(failure);
                return 0;
            }
        }

        private static void ReleaseFromNative(IntPtr user)
        {
            try
            {
                GCHandle.FromIntPtr(user).Free();
            }
            catch (Exception)
            {
            }
        }
    }
}
