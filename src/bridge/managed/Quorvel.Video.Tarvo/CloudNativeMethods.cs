using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The cloud session, its device connections and the cloud forms of the stream
    // classes in the engine's C ABI (bridge/abi/tarvo_abi.h).
    internal static class CloudNativeMethods
    {
        private const string Library = "tarvo";

        [DllImport(Library)] internal static extern int tarvo_async_handle_new(out IntPtr handle, out IntPtr message);
        [DllImport(Library)] internal static extern void tarvo_async_handle_delete(IntPtr handle);
        [DllImport(Library)] internal static extern int tarvo_cloud_session_create(NativeCell context, byte[] loginUrl, byte[] token, byte[] sessionId, byte[] stunServer, NativeCell serviceClient, NativeCell clientFactory, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_session_add_header(NativeCell serviceClient, byte[] name, byte[] value, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_device_connection_create(NativeCell context, NativeCell serviceClient, NativeCell clientFactory, byte[] deviceId, byte[] companyId, int allowIce, NativeCell connection, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_device_connection_type(NativeCell connection, out int type, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_device_connection_connect(NativeCell connection, AsyncHandlePtr owner, DelegateAdapterPtr done, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_device_connection_set_allow_ice(NativeCell connection, int allowIce, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_stream_controller_create(NativeCell context, NativeCell connection, byte[] cameraId, byte[] streamName, byte[] rtspUrl, uint syncId, NativeCell requester, NativeCell controller, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_ptz_client_create(NativeCell context, NativeCell connection, byte[] cameraId, NativeCell ptz, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_cloud_audio_backchannel_create(NativeCell context, NativeCell connection, IntPtr requests, int codecType, uint sampleRate, NativeCell backchannel, out IntPtr message);
    }

    // The liveness token of one connect attempt.
    internal sealed class AsyncHandlePtr : ScopedNativePtr
    {
        internal AsyncHandlePtr()
        {
            IntPtr handle;
            IntPtr message;
            NativeCall.Untranslated(CloudNativeMethods.tarvo_async_handle_new(out handle, out message), message);
            SetHandle(handle);
        }

        protected override void DeleteNative(IntPtr native)
        {
            CloudNativeMethods.tarvo_async_handle_delete(native);
        }
    }
}

namespace Quorvel.Video.Tarvo.Native
{
    // Marker types of the natives behind the cloud session.
    internal sealed class CloudServiceClient
    {
        private CloudServiceClient()
        {
        }
    }

    internal sealed class CloudClientFactory
    {
        private CloudClientFactory()
        {
        }
    }

    internal sealed class CloudDeviceConnection
    {
        private CloudDeviceConnection()
        {
        }
    }
}
