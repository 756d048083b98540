using System;
using System.Collections.Generic;
using System.Net;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Sends the operator's encoded audio to cameras of one recorder, one back
    // channel per camera, connecting at once. Unlike a stream controller it asks the
    // host for a token requester per camera even for a recorder on this machine.
    public class AudioBackchannel : IAudioBackchannel
    {
        private readonly SharedPtr<NativeAudioBackchannel> nativeBackchannel = new SharedPtr<NativeAudioBackchannel>();
        private SharedPtr<Reactor> reactor;
        private TarvoContext owningContext;
        private volatile bool disposed;
        // One per camera, in camera order; null without a token requester factory.
        private List<TokenRequesterAdapter> tokenRequesterAdapters;

        public AudioBackchannel(ITarvoContext context, IPEndPoint recorder, bool secure, IList<string> cameraIds, CodecType codecType, int sampleRate)
        {
            if (recorder == null)
            {
                throw new ArgumentNullException("recorder");
            }
            if (cameraIds == null)
            {
                throw new ArgumentNullException("cameraIds");
            }
            var tarvoContext = (TarvoContext)context;
            owningContext = tarvoContext;
            tarvoContext.CheckAlive();
            var host = Utf8.ToNative(recorder.ToString());
            reactor = tarvoContext.getReactor();
            using (new ScopedReactorLock(reactor))
            {
                var factory = tarvoContext.StreamTokenRequesterFactory;
                AdaptRequesters(tarvoContext, cameraIds, factory == null ? null : new Func<string, IStreamTokenRequester>(camera => factory.CreateRequester(camera, recorder)));
                var status = Create(tarvoContext, cameraIds, (NativeCell nativeContext, IntPtr requests, out IntPtr message) => NativeMethods.tarvo_audio_backchannel_create(nativeContext, host, secure ? 1 : 0, requests, (int)codecType, (uint)sampleRate, nativeBackchannel.Cell, out message));
                if (status.Item1 != NativeMethods.Ok)
                {
                    Release();
                    nativeBackchannel.Dispose();
                    NativeCall.Translated(status.Item1, status.Item2);
                }
            }
        }

        // The cloud form: the cameras of a device reached through the cloud session,
        // a token requester for (camera, device) per camera whenever the factory is set.
        public AudioBackchannel(ITarvoContext context, ICloudSession cloudSession, string deviceId, string companyId, IList<string> cameraIds, CodecType codecType, int sampleRate)
        {
            if (cameraIds == null)
            {
                throw new ArgumentNullException("cameraIds");
            }
            var tarvoContext = (TarvoContext)context;
            owningContext = tarvoContext;
            tarvoContext.CheckAlive();
            var session = (CloudSession)cloudSession;
            reactor = tarvoContext.getReactor();
            using (new ScopedReactorLock(reactor))
            {
                var factory = tarvoContext.StreamTokenRequesterFactory;
                AdaptRequesters(tarvoContext, cameraIds, factory == null ? null : new Func<string, IStreamTokenRequester>(camera => factory.CreateRequester(camera, deviceId)));
                Tuple<int, IntPtr> status;
                try
                {
                    using (var connection = session.getDeviceState(deviceId, companyId).getDeviceConnection())
                    {
                        status = Create(tarvoContext, cameraIds, (NativeCell nativeContext, IntPtr requests, out IntPtr message) => CloudNativeMethods.tarvo_cloud_audio_backchannel_create(nativeContext, connection.Cell, requests, (int)codecType, (uint)sampleRate, nativeBackchannel.Cell, out message));
                    }
                }
                catch (TarvoException)
                {
                    Release();
                    nativeBackchannel.Dispose();
                    throw;
                }
                if (status.Item1 != NativeMethods.Ok)
                {
                    Release();
                    nativeBackchannel.Dispose();
                    NativeCall.Translated(status.Item1, status.Item2);
                }
            }
        }

        ~AudioBackchannel()
        {
            Dispose(false);
        }

        // `count` bytes from `offset`, the bytes missing beyond the array's end sent as
        // zeros; a null array sends an element without audio. Any host thread.
        public void Send(DateTime timestamp, byte[] bytes, int offset, int count)
        {
            CheckAlive();
            var block = new byte[0];
            if (bytes != null)
            {
                block = new byte[count];
                Array.Copy(bytes, offset, block, 0, Math.Min(count, bytes.Length - offset));
            }
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                var status = NativeMethods.tarvo_audio_backchannel_send(nativeBackchannel.Cell, Conversions.toNative(timestamp), block, new UIntPtr((uint)block.Length), out message);
                NativeCall.Untranslated(status, message);
            }
            GC.KeepAlive(this);
        }

        public void Send(DateTime timestamp, byte[] bytes)
        {
            CheckAlive();
            Send(timestamp, bytes, 0, bytes.Length);
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        protected virtual void Dispose(bool disposing)
        {
            disposed = true;
            try
            {
                Release();
                if (disposing)
                {
                    nativeBackchannel.Dispose();
                    reactor.Dispose();
                }
            }
            catch (Exception) when (!disposing)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        private delegate int CreateCall(NativeCell context, IntPtr requests, out IntPtr message);

        // One token requester adapter per camera, in camera order, when the host makes
        // requesters (`create` not null).
        private void AdaptRequesters(TarvoContext context, IList<string> cameraIds, Func<string, IStreamTokenRequester> create)
        {
            if (create == null)
            {
                return;
            }
            tokenRequesterAdapters = new List<TokenRequesterAdapter>();
            foreach (var camera in cameraIds)
            {
                var requester = create(camera);
                tokenRequesterAdapters.Add(requester != null ? new TokenRequesterAdapter(context, requester) : null);
            }
        }

        // The status and message of the native create call, made with the cameras'
        // request list.
        private Tuple<int, IntPtr> Create(TarvoContext context, IList<string> cameraIds, CreateCall create)
        {
            IntPtr requests;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_backchannel_requests_new(out requests, out message), message);
            try
            {
                for (var i = 0; i < cameraIds.Count; ++i)
                {
                    var adapter = tokenRequesterAdapters != null ? tokenRequesterAdapters[i] : null;
                    using (var stub = adapter != null ? adapter.getRequester() : new SharedPtr<RequesterStub>())
                    {
                        NativeCall.Untranslated(NativeMethods.tarvo_backchannel_requests_add(requests, Utf8.ToNative(cameraIds[i]), stub.Cell, out message), message);
                    }
                }
                using (var nativeContext = context.getNativeContext())
                {
                    var status = create(nativeContext.Cell, requests, out message);
                    return Tuple.Create(status, message);
                }
            }
            finally
            {
                NativeMethods.tarvo_backchannel_requests_delete(requests);
            }
        }

        private void Release()
        {
            if (tokenRequesterAdapters != null)
            {
                foreach (var adapter in tokenRequesterAdapters)
                {
                    if (adapter != null)
                    {
                        adapter.Dispose();
                    }
                }
                tokenRequesterAdapters = null;
            }
            using (new ScopedReactorLock(reactor))
            {
                nativeBackchannel.reset();
            }
        }

        private void CheckAlive()
        {
            Disposal.Check(disposed, this, owningContext);
        }
    }
}
