using System;
using System.Net;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // Steers one pan-tilt-zoom camera of a recorder over the recorder's PTZ
    // service. Movements made before the connection is up, or before a bearer token
    // is set, are held and go out once both are there. Only the constructor
    // translates native failures; the others throw SEHException with the message.
    public class RyxPtzClient : IPtzClient
    {
        private readonly SharedPtr<Native.RyxPtzClient> nativeClient = new SharedPtr<Native.RyxPtzClient>();
        // The context's reactor, locked around every call; empty once the context is gone.
        private SharedPtr<Reactor> reactor;
        private TarvoContext owningContext;
        private volatile bool disposed;

        public RyxPtzClient(ITarvoContext context, IPEndPoint recorder, bool secure, string cameraId)
        {
            if (recorder == null)
            {
                throw new ArgumentNullException("recorder");
            }
            var tarvoContext = (TarvoContext)context;
            owningContext = tarvoContext;
            tarvoContext.CheckAlive();
            var host = Utf8.ToNative(recorder.ToString());
            var nativeCamera = Utf8.ToNative(cameraId);
            reactor = tarvoContext.getReactor();
            using (new ScopedReactorLock(reactor))
            using (var nativeContext = tarvoContext.getNativeContext())
            {
                IntPtr message;
                var status = NativeMethods.tarvo_ptz_client_create(nativeContext.Cell, host, secure ? 1 : 0, nativeCamera, nativeClient.Cell, out message);
                if (status != NativeMethods.Ok)
                {
                    nativeClient.Dispose();
                    NativeCall.Translated(status, message);
                }
            }
        }

        // The cloud form: over the device's peer-to-peer link its PTZ service is port
        // 8886; through the relay, the device's PTZ service.
        public RyxPtzClient(ITarvoContext context, ICloudSession cloudSession, string deviceId, string companyId, string cameraId)
        {
            var tarvoContext = (TarvoContext)context;
            owningContext = tarvoContext;
            tarvoContext.CheckAlive();
            var session = (CloudSession)cloudSession;
            var nativeCamera = Utf8.ToNative(cameraId);
            reactor = tarvoContext.getReactor();
            using (new ScopedReactorLock(reactor))
            {
                try
                {
                    using (var connection = session.getDeviceState(deviceId, companyId).getDeviceConnection())
                    using (var nativeContext = tarvoContext.getNativeContext())
                    {
                        IntPtr message;
                        NativeCall.Translated(CloudNativeMethods.tarvo_cloud_ptz_client_create(nativeContext.Cell, connection.Cell, nativeCamera, nativeClient.Cell, out message), message);
                    }
                }
                catch (TarvoException)
                {
                    nativeClient.Dispose();
                    throw;
                }
            }
        }

        ~RyxPtzClient()
        {
            Dispose(false);
        }

        // One connection attempt; throws while one is under way or up.
        public void StartConnect()
        {
            CheckAlive();
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_ptz_client_start_connect(nativeClient.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void SetBearerToken(string token)
        {
            CheckAlive();
            var nativeToken = Utf8.ToNative(token);
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_ptz_client_set_bearer_token(nativeClient.Cell, nativeToken, out message), message);
            }
            GC.KeepAlive(this);
        }

        public void PanTiltZoom(double? pan, double? tilt, double? zoom)
        {
            CheckAlive();
            using (new ScopedReactorLock(reactor))
            {
                IntPtr message;
                var status = NativeMethods.tarvo_ptz_client_move(nativeClient.Cell, pan.HasValue ? 1 : 0, pan.GetValueOrDefault(), tilt.HasValue ? 1 : 0, tilt.GetValueOrDefault(), zoom.HasValue ? 1 : 0, zoom.GetValueOrDefault(), out message);
                NativeCall.Untranslated(status, message);
            }
            GC.KeepAlive(this);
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
                using (new ScopedReactorLock(reactor))
                {
                    nativeClient.reset();
                }
                if (disposing)
                {
                    nativeClient.Dispose();
                    reactor.Dispose();
                }
            }
            catch (Exception) when (!disposing)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        private void CheckAlive()
        {
            Disposal.Check(disposed, this, owningContext);
        }
    }
}
