using System;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // One cloud device of a cloud session: the native connection that every stream,
    // PTZ client and back channel of the device shares.
    internal sealed class CloudDeviceState : IDisposable
    {
        private readonly SharedPtr<CloudDeviceConnection> deviceConn;

        internal CloudDeviceState(SharedPtr<CloudDeviceConnection> deviceConn)
        {
            this.deviceConn = deviceConn;
        }

        // A new holder sharing the connection; the caller disposes it.
        public SharedPtr<CloudDeviceConnection> getDeviceConnection()
        {
            return deviceConn.get();
        }

        // Drops this state's share of the native connection; under the reactor lock.
        public void reset()
        {
            deviceConn.reset();
        }

        public void Dispose()
        {
            deviceConn.Dispose();
        }
    }
}
