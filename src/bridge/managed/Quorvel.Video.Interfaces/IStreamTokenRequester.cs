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

    // Makes one token requester per camera.
    public interface IStreamTokenRequesterFactory
    {
        IStreamTokenRequester CreateRequester(string cameraId);
    }
}
