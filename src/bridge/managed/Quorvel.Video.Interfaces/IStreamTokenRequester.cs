using System;

namespace Quorvel.Video.Interfaces
{
    // The host's answer to a token request; may come on any thread.
    public delegate void StreamTokenCallback(bool success, string token, TimeSpan expiry);

    // Supplies the stream tokens of one camera.
    public interface IStreamTokenRequester
    {
        void RequestStreamToken(StreamTokenCallback callback);
    }

    // Makes one token requester per camera: of a recorder, or of a device reached
    // through the cloud.
    public interface IStreamTokenRequesterFactory
    {
        IStreamTokenRequester CreateRequester(string cameraId);
        IStreamTokenRequester CreateRequester(string cameraId, string deviceId);
    }
}
