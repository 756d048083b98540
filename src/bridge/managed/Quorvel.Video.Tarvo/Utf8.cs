using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvel.Video.Tarvo
{
    // Strings cross the native boundary as NUL-terminated UTF-8 (the engine's own
    // text encoding here; there is no ANSI code page to convert through).
    internal static class Utf8
    {
        internal const string NullMessage = "NULLPTR is not supported for this conversion.";

        // Throws ArgumentNullException for null, as every string conversion does.
        internal static byte[] ToNative(string text)
        {
            if (text == null)
            {
                throw new ArgumentNullException(NullMessage);
            }
            var length = Encoding.UTF8.GetByteCount(text);
            var bytes = new byte[length + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        internal static string FromNative(IntPtr text)
        {
            if (text == IntPtr.Zero)
            {
                throw new ArgumentNullException(NullMessage);
            }
            var length = 0;
            while (Marshal.ReadByte(text, length) != 0)
            {
                ++length;
            }
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }
}
