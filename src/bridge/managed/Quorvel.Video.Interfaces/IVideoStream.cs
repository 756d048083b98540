using System;

namespace Quorvel.Video.Interfaces
{
    // One displayed stream of a camera.
    public interface IVideoStream : IDisposable
    {
        void Disconnect();
        bool AudioEnabled { get; set; }
        IFisheyeControl EnableFisheye();
        void DisableFisheye();
    }
}
