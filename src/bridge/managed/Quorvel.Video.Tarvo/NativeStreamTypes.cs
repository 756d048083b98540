namespace Quorvel.Video.Tarvo.Native
{
    // Marker types of the natives behind the stream classes.
    internal sealed class RequesterStub
    {
        private RequesterStub()
        {
        }
    }

    internal sealed class GenericStreamController
    {
        private GenericStreamController()
        {
        }
    }

    internal sealed class RyxPtzClient
    {
        private RyxPtzClient()
        {
        }
    }

    internal sealed class NativeAudioBackchannel
    {
        private NativeAudioBackchannel()
        {
        }
    }
}
