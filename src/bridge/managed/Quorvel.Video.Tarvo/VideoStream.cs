using System;
using System.Net;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // One displayed stream: the native video stream with its renderer in front of the
    // display that the subclass (a pane or a user display) passes in, connected to one
    // camera's stream controller at a time.
    public abstract class VideoStream : IVideoStream
    {
        private readonly TarvoContext context;
        private readonly SharedPtr<NativeVideoStream> nativeStream = new SharedPtr<NativeVideoStream>();
        private readonly DelegateAdapter statusAdapter;
        private RyxStreamController streamController;
        private bool audioEnabled;
        private volatile bool disposed;

        // No lock: the native stream is new and not yet shared.
        internal VideoStream(TarvoContext context, NativeCell display)
        {
            context.CheckAlive();
            this.context = context;
            statusAdapter = new DelegateAdapter(onVideoStatusChanged);
            using (var nativeContext = context.getNativeContext())
            {
                IntPtr message;
                var status = DisplayNativeMethods.tarvo_video_stream_create(nativeContext.Cell, display, nativeStream.Cell, out message);
                if (status != NativeMethods.Ok)
                {
                    nativeStream.Dispose();
                    NativeCall.Untranslated(status, message);
                }
            }
        }

        ~VideoStream()
        {
            Dispose(false);
        }

        internal TarvoContext Context
        {
            get { return context; }
        }

        public abstract IFisheyeControl EnableFisheye();

        public abstract void DisableFisheye();

        internal NativeCell NativeStreamCell
        {
            get { return nativeStream.Cell; }
        }

        // Raised on the reactor thread inside the reactor lock whenever the stream's
        // media status or error changes.
        public event EventHandler VideoStatusChanged;

        // The current connection's controller, or null.
        public RyxStreamController StreamController
        {
            get
            {
                CheckAlive();
                return streamController;
            }
        }

        IStreamController IVideoStream.StreamController
        {
            get { return streamController; }
        }

        // The native stream takes the reactor lock itself when it reaches the audio
        // render controller: the host sets this from any thread.
        public bool AudioEnabled
        {
            get
            {
                CheckAlive();
                return audioEnabled;
            }
            set
            {
                CheckAlive();
                if (value == audioEnabled)
                {
                    return;
                }
                audioEnabled = value;
                IntPtr message;
                NativeCall.Untranslated(StreamNativeMethods.tarvo_video_stream_set_audio_enabled(nativeStream.Cell, value ? 1 : 0, out message), message);
                GC.KeepAlive(this);
            }
        }

        // Disconnects first, then makes a stream controller for the camera at the
        // recorder and joins it to this stream's renderers. On failure the stream
        // stays disconnected.
        public void Connect(IPEndPoint recorder, bool secure, string cameraId, string streamName, Uri rtspUrl, uint syncId)
        {
            Connect(() => new RyxStreamController(context, recorder, secure, cameraId, streamName, rtspUrl, syncId));
        }

        // As the recorder form, for a camera of a device reached through the cloud.
        public void Connect(ICloudSession cloudSession, string deviceId, string companyId, string cameraId, string streamName, Uri rtspUrl, uint syncId)
        {
            Connect(() => new RyxStreamController(context, cloudSession, deviceId, companyId, cameraId, streamName, rtspUrl, syncId));
        }

        private void Connect(Func<RyxStreamController> makeController)
        {
            CheckAlive();
            Disconnect();
            using (context.LockReactor())
            {
                var controller = makeController();
                streamController = controller;
                try
                {
                    using (var native = controller.getNative())
                    {
                        IntPtr message;
                        var status = StreamNativeMethods.tarvo_video_stream_connect(nativeStream.Cell, native.Cell, statusAdapter.getNativeDelegate().get(), audioEnabled ? 1 : 0, out message);
                        NativeCall.Translated(status, message);
                    }
                }
                catch (TarvoException)
                {
                    // A controller no stream uses would hold the camera's connection.
                    streamController = null;
                    controller.Dispose();
                    throw;
                }
            }
            GC.KeepAlive(this);
        }

        // Disposes the stream controller (raising its Disconnected event) and clears
        // what the display shows.
        public void Disconnect()
        {
            CheckAlive();
            using (context.LockReactor())
            {
                if (streamController != null)
                {
                    clearStatusHandler();
                    streamController.Dispose();
                    streamController = null;
                }
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_video_stream_disconnect(nativeStream.Cell, out message), message);
            }
            GC.KeepAlive(this);
        }

        // Nothing happens while disconnected; a null URL is sent as empty text.
        public void SwitchLiveStream(Uri rtspUrl)
        {
            CheckAlive();
            using (context.LockReactor())
            {
                if (streamController != null)
                {
                    using (var native = streamController.getNative())
                    {
                        IntPtr message;
                        NativeCall.Translated(StreamNativeMethods.tarvo_stream_controller_switch_live_stream(native.Cell, Utf8.ToNative(Conversions.toNative(rtspUrl)), out message), message);
                    }
                }
            }
            GC.KeepAlive(this);
        }

        // What the video render controller reports; connected is 0 while disconnected.
        internal NativeRenderInfo renderInfo()
        {
            CheckAlive();
            NativeRenderInfo info;
            using (context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(StreamNativeMethods.tarvo_video_stream_render_info(nativeStream.Cell, out info, out message), message);
            }
            GC.KeepAlive(this);
            return info;
        }

        // The stream controller's media status and error, both 0 without one.
        internal void streamStatus(out int status, out int error)
        {
            CheckAlive();
            status = 0;
            error = 0;
            using (context.LockReactor())
            {
                if (streamController == null)
                {
                    return;
                }
                using (var native = streamController.getNative())
                {
                    if (native.isNotNull())
                    {
                        IntPtr message;
                        NativeCall.Untranslated(StreamNativeMethods.tarvo_stream_controller_status(native.Cell, out status, out error, out message), message);
                    }
                }
            }
            GC.KeepAlive(this);
        }

        internal void setMaxRenderDelay(TimeSpan delay)
        {
            IntPtr message;
            NativeCall.Untranslated(DisplayNativeMethods.tarvo_video_stream_set_max_render_delay(nativeStream.Cell, Conversions.toNative(delay), out message), message);
            GC.KeepAlive(this);
        }

        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        // The native stream's destructor takes the reactor lock itself. It does not
        // disconnect: a controller still held by the host or a group stops calling
        // this stream's status handler, and the adapter goes after it. A finalized
        // stream does the same through the reactor it can still reach, since the host
        // may hold the controller (StreamController) longer than the stream; when
        // the controller can no longer be reached to take the handler back, the
        // adapter is left disarmed in place rather than freed under it.
        // ObjectDisposedException once this stream or its context is disposed; the
        // first thing every member of the stream and its subclasses does.
        internal void CheckAlive()
        {
            Disposal.Check(disposed, this, context);
        }

        protected virtual void Dispose(bool disposing)
        {
            disposed = true;
            try
            {
                var handlerCleared = true;
                if (disposing)
                {
                    using (context.LockReactor())
                    {
                        clearStatusHandler();
                    }
                }
                else
                {
                    using (var reactor = context.getReactor())
                    using (new ScopedReactorLock(reactor))
                    {
                        handlerCleared = clearStatusHandler();
                    }
                }
                nativeStream.reset();
                if (handlerCleared)
                {
                    statusAdapter.Dispose();
                }
            }
            catch (Exception)
            {
                // No exception may leave a finalizer: it would end the process.
                if (disposing)
                {
                    throw;
                }
            }
        }

        // Reactor lock held. A controller already released has no handler left; false
        // when a controller remains whose native half this stream can no longer reach.
        private bool clearStatusHandler()
        {
            if (streamController == null)
            {
                return true;
            }
            using (var native = streamController.getNative())
            {
                if (!native.isNotNull())
                {
                    return false;
                }
                IntPtr message;
                NativeCall.Untranslated(StreamNativeMethods.tarvo_stream_controller_clear_status_handler(native.Cell, out message), message);
                return true;
            }
        }

        private void onVideoStatusChanged()
        {
            var handler = VideoStatusChanged;
            if (handler != null)
            {
                handler(this, EventArgs.Empty);
            }
        }
    }
}
