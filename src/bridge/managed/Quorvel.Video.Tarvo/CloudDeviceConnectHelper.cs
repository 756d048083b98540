using System;
using System.Threading.Tasks;
using Quorvel.Video.Interfaces;
using Quorvel.Video.Tarvo.Native;

namespace Quorvel.Video.Tarvo
{
    // One connect of a cloud device, answered as a task of the connection type
    // obtained. The helper, its liveness token and its delegate stay alive until the
    // native answer has come or the session abandons the helper.
    public sealed class CloudDeviceConnectHelper
    {
        private const uint Canceled = 5;

        private readonly AsyncHandlePtr asyncHandle = new AsyncHandlePtr();
        private readonly TarvoContext context;
        private readonly SharedPtr<CloudDeviceConnection> connection;
        private readonly UnsignedDelegateAdapter connectDoneDelegateAdapter;
        private TaskCompletionSource<VideoConnectionType> taskCompletionSource;
        // Told when the helper is done, so that its session stops keeping it.
        private Action<CloudDeviceConnectHelper> finished;

        internal CloudDeviceConnectHelper(TarvoContext context, SharedPtr<CloudDeviceConnection> connection, Action<CloudDeviceConnectHelper> finished)
        {
            this.context = context;
            this.connection = connection;
            this.finished = finished;
            connectDoneDelegateAdapter = new UnsignedDelegateAdapter(OnConnectDone);
        }

        // The engine's connection type (0 none, 1 local, 2 relayed, 3 peer-to-peer)
        // as the host numbers it.
        internal static VideoConnectionType MapType(int type)
        {
            switch (type)
            {
                case 0:
                    return (VideoConnectionType)0;
                case 2:
                    return VideoConnectionType.Relayed;
                case 3:
                    return VideoConnectionType.PeerToPeer;
                default:
                    return (VideoConnectionType)1;
            }
        }

        internal static int NativeType(SharedPtr<CloudDeviceConnection> connection)
        {
            int type;
            IntPtr message;
            NativeCall.Translated(CloudNativeMethods.tarvo_cloud_device_connection_type(connection.Cell, out type, out message), message);
            return type;
        }

        // Each helper connects once.
        public Task<VideoConnectionType> Connect()
        {
            if (taskCompletionSource != null)
            {
                throw new TarvoException("Connection already in progress!");
            }
            taskCompletionSource = new TaskCompletionSource<VideoConnectionType>();
            using (context.LockReactor())
            {
                IntPtr message;
                var status = CloudNativeMethods.tarvo_cloud_device_connection_connect(connection.Cell, asyncHandle, connectDoneDelegateAdapter.getNativeDelegate(), out message);
                if (status != NativeMethods.Ok)
                {
                    Finish();
                    NativeCall.Translated(status, message);
                }
            }
            return taskCompletionSource.Task;
        }

        // The session is going: the task is cancelled and no native answer reaches
        // this helper any more. Under the reactor lock.
        internal void Abandon()
        {
            if (taskCompletionSource != null)
            {
                taskCompletionSource.TrySetCanceled();
            }
            Finish();
        }

        // On the reactor thread. A failed login leaves the type NotConnected; that is
        // the answer, not an error.
        private void OnConnectDone(uint result)
        {
            if (result == Canceled)
            {
                taskCompletionSource.TrySetCanceled();
            }
            else
            {
                try
                {
                    taskCompletionSource.TrySetResult(MapType(NativeType(connection)));
                }
                catch (TarvoException e)
                {
                    taskCompletionSource.TrySetException(e);
                }
            }
            Finish();
        }

        // The native adapter may go inside its own call: the connection answers each
        // caller once and keeps no use of it after the call.
        private void Finish()
        {
            connectDoneDelegateAdapter.reset();
            asyncHandle.Dispose();
            connection.Dispose();
            var told = finished;
            finished = null;
            if (told != null)
            {
                told(this);
            }
        }
    }
}
