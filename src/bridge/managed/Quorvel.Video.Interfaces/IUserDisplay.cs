using System;
using System.Drawing;

namespace Quorvel.Video.Interfaces
{
    // A stream whose frames the host polls for and draws itself.
    public interface IUserDisplay : IVideoStream
    {
        // The newest due frame, or the last one again when none is new.
        Bitmap GetFrame(out bool isNew, out DateTime timestamp);
    }
}
