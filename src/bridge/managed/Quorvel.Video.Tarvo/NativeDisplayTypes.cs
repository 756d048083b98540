namespace Quorvel.Video.Tarvo.Native
{
    // Marker types naming the native classes of the displayed streams.
    internal sealed class NativeVideoStream
    {
        private NativeVideoStream()
        {
        }
    }

    internal sealed class D3dRenderPane
    {
        private D3dRenderPane()
        {
        }
    }

    internal sealed class UserDisplay
    {
        private UserDisplay()
        {
        }
    }

    internal sealed class PaneFisheyeControl
    {
        private PaneFisheyeControl()
        {
        }
    }
}
