namespace Quorvel.Video.Tarvo.Native
{
    // Marker types naming the native classes of the displayed streams.
    public sealed class NativeVideoStream
    {
        private NativeVideoStream()
        {
        }
    }

    public sealed class D3dRenderPane
    {
        private D3dRenderPane()
        {
        }
    }

    public sealed class UserDisplay
    {
        private UserDisplay()
        {
        }
    }

    public sealed class PaneFisheyeControl
    {
        private PaneFisheyeControl()
        {
        }
    }
}
