namespace Quorvel.Video.Interfaces
{
    // The numbers are the engine's; the names are the host's.
    public enum LogLevel
    {
        Fatal = 1,
        Error = 2,
        Warning = 3,
        Notice = 4,
        Info = 5,
        Debug = 6,
        Spam = 7,
    }

    public enum TextureFilterType
    {
        Point = 0,
        Linear = 1,
        Anisotropic = 2,
    }

    public enum FillMode
    {
        Fit = 0,
        Fill = 1,
    }

    public enum PlaybackState
    {
        NotStarted = 0,
        Seeking = 1,
        Started = 2,
        Error = 3,
    }

    public enum MediaStatus
    {
        Idle = 0,
        Starting = 1,
        MediaPresent = 2,
        NoMediaPresent = 3,
        Error = 4,
    }

    public enum MediaErrorType
    {
        NoError = 0,
        UnknownError = 1,
        ConnectFailed = 2,
        ConnectionLost = 3,
        SenderError = 4,
        DecodeError = 5,
        NotAuthorized = 6,
        StreamLimitReached = 7,
    }

    public enum VideoConnectionType
    {
        NotConnected = 0,
        Direct = 1,
        PeerToPeer = 2,
        Relayed = 3,
    }

    public enum CodecType
    {
        Unknown = 0,
        Mjpeg = 1,
        Mpeg4 = 2,
        H264 = 3,
        G711 = 101,
        G726 = 102,
        Aac = 103,
        LinearPcm16 = 104,
        OnvifMeta = 200,
    }

    public enum Direction
    {
        Forwards = 0,
        Backwards = 1,
    }
}
