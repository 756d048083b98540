namespace Quorvel.Video.Tarvo.Native
{
    // Marker types of the natives behind the stream classes.
    public sealed class RequesterStub
    {
        private RequesterStub()
        {
        }
    }

    public sealed class GenericStreamController
    {
        private GenericStreamController()
        {
        }
    }

    public sealed class RyxPtzClient
    {
        private RyxPtzClient()
        {
        }
    }

    public sealed class NativeAudioBackchannel
    {
        private NativeAudioBackchannel()
        {
        }
    }
}
