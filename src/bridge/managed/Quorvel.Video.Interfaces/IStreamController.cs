using System;

namespace Quorvel.Video.Interfaces
{
    // One camera stream's chain, played by a video stream or a playback group.
    public interface IStreamController : IDisposable
    {
        // Raised once, when the controller is released.
        event EventHandler Disconnected;
    }
}
