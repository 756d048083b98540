using System;

namespace Quorvel.Video.Interfaces
{
    // Sends the operator's encoded audio to one or more cameras of a device.
    public interface IAudioBackchannel : IDisposable
    {
        void Send(DateTime timestamp, byte[] bytes, int offset, int count);
        void Send(DateTime timestamp, byte[] bytes);
    }
}
