using System;
using System.Net;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // The managed owner of one camera stream's native chain at a recorder: the
    // WebSocket connect client, the stream retriever and the stream controller that
    // demultiplexes, buffers and times it. Built complete by the constructor; the
    // stream starts when a playback group starts it.
    public class RyxStreamController : IStreamController
    {
        private readonly SharedPtr<GenericStreamController> nativeController = new SharedPtr<GenericStreamController>();
        private TarvoContext context;
        private TokenRequesterAdapter tokenRequesterAdapter;

        // Asks the context's token requester factory for a requester unless the
        // recorder is on this machine. Native failures are thrown as TarvoException.
        public RyxStreamController(ITarvoContext context, IPEndPoint recorder, bool secure, string cameraId, string streamName, Uri rtspUrl, uint syncId)
        {
            if (recorder == null)
            {
                throw new ArgumentNullException("recorder");
            }
            ((TarvoContext)context).CheckAlive();
            this.context = (TarvoContext)context;
            var host = Utf8.ToNative(recorder.ToString());
            var nativeCamera = Utf8.ToNative(cameraId);
            var nativeStream = Utf8.ToNative(streamName);
            var nativeUrl = Utf8.ToNative(Conversions.toNative(rtspUrl));
            using (this.context.LockReactor())
            {
                var factory = this.context.StreamTokenRequesterFactory;
                var requester = !IPAddress.IsLoopback(recorder.Address) && factory != null ? factory.CreateRequester(cameraId, recorder) : null;
                if (requester != null)
                {
                    tokenRequesterAdapter = new TokenRequesterAdapter(this.context, requester);
                }
                using (var stub = tokenRequesterAdapter != null ? tokenRequesterAdapter.getRequester() : new SharedPtr<RequesterStub>())
                using (var nativeContext = this.context.getNativeContext())
                {
                    IntPtr message;
                    var status = NativeMethods.tarvo_stream_controller_create(nativeContext.Cell, host, secure ? 1 : 0, nativeCamera, nativeStream, nativeUrl, syncId, stub.Cell, nativeController.Cell, out message);
                    if (status != NativeMethods.Ok)
                    {
                        Release();
                        nativeController.Dispose();
                        NativeCall.Translated(status, message);
                    }
                }
            }
        }

        // The cloud form: the camera of a device reached through the cloud session,
        // with a token requester for (camera, device) whenever the factory is set.
        public RyxStreamController(ITarvoContext context, ICloudSession cloudSession, string deviceId, string companyId, string cameraId, string streamName, Uri rtspUrl, uint syncId)
        {
            ((TarvoContext)context).CheckAlive();
            this.context = (TarvoContext)context;
            var session = (CloudSession)cloudSession;
            var nativeCamera = Utf8.ToNative(cameraId);
            var nativeStream = Utf8.ToNative(streamName);
            var nativeUrl = Utf8.ToNative(Conversions.toNative(rtspUrl));
            using (this.context.LockReactor())
            {
                var factory = this.context.StreamTokenRequesterFactory;
                var requester = factory != null ? factory.CreateRequester(cameraId, deviceId) : null;
                if (requester != null)
                {
                    tokenRequesterAdapter = new TokenRequesterAdapter(this.context, requester);
                }
                try
                {
                    using (var connection = session.getDeviceState(deviceId, companyId).getDeviceConnection())
                    using (var stub = tokenRequesterAdapter != null ? tokenRequesterAdapter.getRequester() : new SharedPtr<RequesterStub>())
                    using (var nativeContext = this.context.getNativeContext())
                    {
                        IntPtr message;
                        var status = CloudNativeMethods.tarvo_cloud_stream_controller_create(nativeContext.Cell, connection.Cell, nativeCamera, nativeStream, nativeUrl, syncId, stub.Cell, nativeController.Cell, out message);
                        NativeCall.Translated(status, message);
                    }
                }
                catch (TarvoException)
                {
                    Release();
                    nativeController.Dispose();
                    throw;
                }
            }
        }

        ~RyxStreamController()
        {
            Dispose(false);
        }

        // Raised by the release step, on the thread that disposes or finalizes the
        // controller, outside the reactor lock.
        public event EventHandler Disconnected;

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        // A new holder of the native stream controller.
        internal SharedPtr<GenericStreamController> getNative()
        {
            return nativeController.get();
        }

        protected virtual void Dispose(bool disposing)
        {
            try
            {
                Release();
                if (disposing)
                {
                    nativeController.Dispose();
                }
            }
            catch (Exception) when (!disposing)
            {
                // No exception may leave a finalizer: it would end the process.
            }
        }

        // A second release finds the controller gone and raises nothing.
        private void Release()
        {
            if (context != null && nativeController.isNotNull())
            {
                var handler = Disconnected;
                if (handler != null)
                {
                    handler(this, EventArgs.Empty);
                }
                using (var reactor = context.getReactor())
                using (new ScopedReactorLock(reactor))
                {
                    nativeController.reset();
                }
            }
            if (tokenRequesterAdapter != null)
            {
                tokenRequesterAdapter.Dispose();
                tokenRequesterAdapter = null;
            }
            context = null;
        }
    }
}
