namespace Quorvel.Video.Tarvo.Native
{
    // Marker types naming the native classes that SharedPtr holders point to.
    internal sealed class NativeContext
    {
        private NativeContext()
        {
        }
    }

    internal sealed class Reactor
    {
        private Reactor()
        {
        }
    }
}
