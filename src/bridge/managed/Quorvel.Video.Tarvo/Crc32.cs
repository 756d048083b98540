using System;

namespace Quorvel.Video.Tarvo
{
    // The running CRC-32 (IEEE 802.3, as zlib computes it) of the bytes fed so far.
    // Touches no shared state and takes no lock.
    public sealed class Crc32 : IDisposable
    {
        internal const string RangeMessage = "Crc32::Update: Index out of range";

        private readonly Crc32Ptr native;

        public Crc32()
        {
            IntPtr crc;
            IntPtr message;
            NativeCall.Untranslated(NativeMethods.tarvo_crc32_new(out crc, out message), message);
            native = new Crc32Ptr(crc);
        }

        // Feeds `length` bytes of `bytes` from `offset`. The range is checked in 64
        // bits, so an offset and length whose 32-bit sum overflows are refused too.
        // An empty range anywhere up to the array's end feeds nothing.
        public unsafe void Update(byte[] bytes, int offset, int length)
        {
            if (bytes == null)
            {
                throw new ArgumentNullException("bytes");
            }
            if (offset < 0)
            {
                throw new ArgumentOutOfRangeException("offset", offset, "The offset is negative");
            }
            if (length < 0 || (long)offset + length > bytes.Length)
            {
                throw new ArgumentOutOfRangeException(RangeMessage);
            }
            ThrowIfDisposed();
            if (length == 0)
            {
                return;
            }
            fixed (byte* start = &bytes[offset])
            {
                IntPtr message;
                var status = NativeMethods.tarvo_crc32_update(
                    native, (IntPtr)start, (UIntPtr)(uint)length, out message);
                NativeCall.Untranslated(status, message);
            }
            GC.KeepAlive(this);
        }

        public uint Value
        {
            get
            {
                ThrowIfDisposed();
                uint value;
                IntPtr message;
                NativeCall.Untranslated(NativeMethods.tarvo_crc32_value(native, out value, out message), message);
                GC.KeepAlive(this);
                return value;
            }
        }

        public void Dispose()
        {
            native.reset();
        }

        private void ThrowIfDisposed()
        {
            if (!native.isNotNull())
            {
                throw new ObjectDisposedException(GetType().Name);
            }
        }
    }
}
