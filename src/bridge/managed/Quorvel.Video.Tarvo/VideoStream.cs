using System;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // One displayed stream: the native video stream with its renderer in front of the
    // display that the subclass (a pane or a user display) passes in.
    public abstract class VideoStream : IVideoStream
    {
        private readonly TarvoContext context;
        private readonly SharedPtr<NativeVideoStream> nativeStream = new SharedPtr<NativeVideoStream>();
        private bool audioEnabled;

        // No lock: the native stream is new and not yet shared.
        internal VideoStream(TarvoContext context, NativeCell display)
        {
            this.context = context;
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

        // A managed field until the stream plays audio.
        public bool AudioEnabled
        {
            get { return audioEnabled; }
            set { audioEnabled = value; }
        }

        // Clears what the display shows.
        public void Disconnect()
        {
            using (context.LockReactor())
            {
                IntPtr message;
                NativeCall.Untranslated(DisplayNativeMethods.tarvo_video_stream_disconnect(nativeStream.Cell, out message), message);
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

        // The native stream's destructor takes the reactor lock itself.
        protected virtual void Dispose(bool disposing)
        {
            try
            {
                nativeStream.reset();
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
    }
}
