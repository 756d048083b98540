using System.Runtime.InteropServices;

namespace Quorvel.Video.Tarvo
{
    // The native value types as they cross the C ABI (plain, blittable).

    // An integer rectangle by its edges (BasicRectangle<int>).
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeRect
    {
        public int left;
        public int top;
        public int right;
        public int bottom;
    }

    // A normalised rectangle by its edges (BasicRectangle<double>), for view ports.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeViewPort
    {
        public double left;
        public double top;
        public double right;
        public double bottom;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeSize
    {
        public int width;
        public int height;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativePoint
    {
        public int x;
        public int y;
    }

    // A SocketAddress: address type (2 IPv4, 23 IPv6, 0 empty), its bytes and port.
    internal sealed class NativeSocketAddress
    {
        public const int MaxAddressBytes = 128;

        public int type;
        public byte[] address = new byte[0];
        public int port;

        public bool isEmpty()
        {
            return type == 0;
        }
    }
}
