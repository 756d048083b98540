namespace Quorvel.Video.Tarvo.Native
{
    // Marker types naming the native classes that SharedPtr holders point to.
    public sealed class NativeContext
    {
        private NativeContext()
        {
        }
    }

    public sealed class Reactor
    {
        private Reactor()
        {
        }
    }
}
