using System;
using System.Net;

namespace Quorvel.Video.Interfaces
{
    // The host's answer to a token request; may come on any thread.
    public delegate void StreamTokenCallback(bool success, string token, TimeSpan expiry);

    // Supplies the stream tokens of one camera.
    public interface IStreamTokenRequester
    {
        void RequestStreamToken(StreamTokenCallback callback);
    }

    // Makes one token requester per camera: of the recorder at an end point (a
    // camera id is unique only within its recorder), or of a device reached through
    // the cloud.
    public interface IStreamTokenRequesterFactory
    {
        IStreamTokenRequester CreateRequester(string cameraId, IPEndPoint recorder);
        IStreamTokenRequester CreateRequester(string cameraId, string deviceId);
    }
}
