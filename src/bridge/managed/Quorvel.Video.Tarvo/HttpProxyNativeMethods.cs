using System;
using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The C ABI of the local reverse proxy (bridge/abi/tarvo_abi.h); every call is
    // made under the reactor lock.
    internal static class HttpProxyNativeMethods
    {
        private const string Library = "tarvo";

        [DllImport(Library)] internal static extern int tarvo_http_server_create(NativeCell context, int port, NativeCell server, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_server_set_request_handler(NativeCell server, NativeCell proxy, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_client_create(NativeCell context, NativeCell client, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_client_set_credentials(NativeCell context, NativeCell client, byte[] username, byte[] password, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_client_use_cookie_store(NativeCell context, NativeCell client, NativeCell proxy, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_client_store_session_cookie(NativeCell client, byte[] domain, byte[] name, byte[] value, out IntPtr message);
        [DllImport(Library)] internal static extern int tarvo_http_reverse_proxy_create(NativeCell context, NativeCell client, byte[] authority, byte[] scheme, NativeCell proxy, out IntPtr message);
    }
}
