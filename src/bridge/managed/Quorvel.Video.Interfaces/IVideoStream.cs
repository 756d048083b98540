using System;
using System.Net;

namespace Quorvel.Video.Interfaces
{
    // One displayed stream of a camera.
    public interface IVideoStream : IDisposable
    {
        // Connects to a camera of the recorder at an end point, or of a device reached
        // through the cloud; an earlier connection is dropped first.
        void Connect(IPEndPoint recorder, bool secure, string cameraId, string streamName, Uri rtspUrl, uint syncId);
        void Connect(ICloudSession cloudSession, string deviceId, string companyId, string cameraId, string streamName, Uri rtspUrl, uint syncId);
        void Disconnect();
        // Moves a live stream to another RTSP URL; nothing without a connection.
        void SwitchLiveStream(Uri rtspUrl);
        // The current connection's controller, or null.
        IStreamController StreamController { get; }
        // Raised when the stream's status or error changes, on the engine's event
        // loop thread.
        event EventHandler VideoStatusChanged;
        bool AudioEnabled { get; set; }
        IFisheyeControl EnableFisheye();
        void DisableFisheye();
    }
}
