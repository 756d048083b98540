using System;
using System.Drawing;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // A stream whose frames the host polls for: each new frame comes as a bitmap that
    // owns its pixels, so it stays valid for as long as the host keeps it.
    public class UserDisplay : VideoStream, IUserDisplay
    {
        private readonly SharedPtr<Native.UserDisplay> nativeDisplay;
        private Bitmap savedFrame;

        // No lock: the display and its stream are new and not yet shared.
        public UserDisplay(ITarvoContext context)
            : this((TarvoContext)context, MakeDisplay())
        {
        }

        private UserDisplay(TarvoContext context, SharedPtr<Native.UserDisplay> display)
            : base(context, display.Cell)
        {
            nativeDisplay = display;
        }

        // Any host thread, no lock: the display guards its frame. Without a new frame,
        // the bitmap returned last time (null before the first).
        public Bitmap GetFrame(out bool isNew, out DateTime timestamp)
        {
            CheckAlive();
            timestamp = default(DateTime);
            var image = new StillImage();
            DisplayNativeMethods.ImageAllocate allocate = image.Allocate;
            var given = 0;
            ulong time = 0;
            Bitmap frame = null;
            try
            {
                IntPtr message;
                var status = DisplayNativeMethods.tarvo_user_display_get_frame(nativeDisplay.Cell, allocate, IntPtr.Zero, out given, out time, out message);
                NativeCall.Untranslated(status, message);
            }
            finally
            {
                GC.KeepAlive(allocate);
                GC.KeepAlive(this);
                frame = image.Finish(given != 0);
            }
            isNew = frame != null;
            if (!isNew)
            {
                return savedFrame;
            }
            savedFrame = frame;
            var converted = Conversions.fromNative(time);
            if (converted.HasValue)
            {
                timestamp = converted.Value;
            }
            return savedFrame;
        }

        public override IFisheyeControl EnableFisheye()
        {
            CheckAlive();
            throw new Exception("Fisheye not supported for user display");
        }

        public override void DisableFisheye()
        {
            CheckAlive();
        }

        protected override void Dispose(bool disposing)
        {
            base.Dispose(disposing);
            if (disposing)
            {
                nativeDisplay.Dispose();
            }
        }

        private static SharedPtr<Native.UserDisplay> MakeDisplay()
        {
            var display = new SharedPtr<Native.UserDisplay>();
            IntPtr message;
            var status = DisplayNativeMethods.tarvo_user_display_create(display.Cell, out message);
            if (status != NativeMethods.Ok)
            {
                display.Dispose();
                NativeCall.Untranslated(status, message);
            }
            return display;
        }
    }
}
